#!/usr/bin/env bash
# Builds and runs every test: unit and integration tests, the same again
# under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, the fuzz harnesses for a minute each, then the browser
# tests. The sanitizer passes build the server and the unit tests (under
# ThreadSanitizer the suites that run threads) and run the first build's
# integration tests against their server: those tests are clients, and it
# is the server the sanitizers are for.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
jobs="$(nproc)"

echo "== Build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# sanitized_pass FOLDER: its unit tests, then the first build's integration
# tests with FOLDER's server; not those of the sentinel fixture, which start
# no server, nor the history through failovers, a minute of timing that a
# slowed server only stretches (the Redis and file-store histories run).
sanitized_pass() {
  ctest --test-dir "$1" --output-on-failure -j"$jobs"
  QUORLANE_EXECUTABLE="$PWD/$1/quorlane" \
    ctest --test-dir build --output-on-failure -j"$jobs" -R '^(nocache\.)?integration\.' \
      -E '^integration\.(SentinelGroup\.|History\.RedisWithSentinels)'
}

echo "== Build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORLANE_SANITIZE=ON -DQUORLANE_TESTS=ON \
  -DQUORLANE_INTEGRATION_TESTS=OFF >/dev/null
cmake --build build-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:abort_on_error=1:halt_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  sanitized_pass build-sanitize

# Debug: it compiles in two thirds of the CPU time of an optimised TSan build,
# and the suite still runs in half a minute. A report ends the process that
# makes it with status 66: a test process fails its run, a server fails its
# test's exit-status check.
echo "== Build and test under ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUORLANE_TSAN=ON -DQUORLANE_TESTS=ON \
  -DQUORLANE_INTEGRATION_TESTS=OFF >/dev/null
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  sanitized_pass build-tsan

# libFuzzer (clang, in build-fuzz/) under AddressSanitizer +
# UndefinedBehaviorSanitizer: each harness replays its seed corpus (inputs
# that once found a fault stay in it), then fuzzes for 60 s from a scratch
# copy (the tree's corpus is never written). A finding fails the run and leaves its
# input in build-fuzz/findings/.
echo "== Fuzz"
tests/fuzz/run --time 60

if [ -f tests/browser/package.json ]; then
  echo "== Browser tests"
  (cd tests/browser && { [ -d node_modules ] && npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund; } \
     && QUORLANE_EXECUTABLE="$PWD/../../build/quorlane" node --test)
fi
