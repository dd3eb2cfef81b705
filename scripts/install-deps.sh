#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --tests, the test suite)
# needs. Does nothing slow when they are all present.
set -euo pipefail

packages=(g++ cmake make pkg-config libboost-dev zlib1g-dev libssl-dev nlohmann-json3-dev libinih-dev libsystemd-dev
          libgtest-dev libsqlite3-dev libsqlite3-0 libhiredis-dev)
if [ "${1:-}" = "--tests" ]; then
  # clang and its runtime libraries (libFuzzer among them) for tests/fuzz;
  # nginx and haproxy for the deployment checks, prometheus (its promtool)
  # for the alert rules and logrotate for the rotation file; redis-server
  # for the shared session store's tests, and redis-sentinel for its
  # failover tests and deploy/redis; the Prometheus client's parser for the
  # metrics page.
  packages+=(chromium fonts-wqy-microhei nodejs npm curl openssl nginx-light haproxy clang libclang-rt-14-dev
             redis-server redis-sentinel redis-tools python3-prometheus-client prometheus logrotate)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# nodejs may come from another source that bundles npm.
if [ "${1:-}" = "--tests" ] && command -v npm >/dev/null 2>&1; then
  filtered=()
  for package in "${missing[@]}"; do
    case "$package" in npm|nodejs) ;; *) filtered+=("$package") ;; esac
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
