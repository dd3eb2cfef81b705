#!/usr/bin/env bash
# Builds the server and runs it on port 8888 (or the port of build/port.ini).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target quorlane
exec build/quorlane
