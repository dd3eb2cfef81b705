#!/usr/bin/env bash
# Checks the files of this folder against a build; run by CTest (deploy.*).
#
#   deploy/check.sh install BUILD_DIR   cmake --install into a temporary prefix; the
#                                       program started through <prefix>/bin/quorlane
#                                       finds port.ini and wwwroot/ and stops cleanly
#   deploy/check.sh systemd BUILD_DIR   systemd-analyze verify of the installed units, the
#                                       services and their sockets (exit 77, skipped,
#                                       where the command is missing)
#   deploy/check.sh haproxy             haproxy -c of haproxy/haproxy.cfg, warnings counting as errors
#
# CMAKE names the cmake to install with (default: cmake on the PATH).
set -euo pipefail

DEPLOY=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$DEPLOY")
CHECK=${1:-}
BUILD=${2:-}

fail() { echo "deploy/check.sh $CHECK: $*" >&2; exit 1; }

SCRATCH=$(mktemp -d /tmp/quorlane-deploy.XXXXXX)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -KILL "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

# install_into PREFIX: the build's install rules into PREFIX.
install_into() {
  [ -n "$BUILD" ] && [ -d "$BUILD" ] || fail "no build folder given"
  "${CMAKE:-cmake}" --install "$BUILD" --prefix "$1" >"$SCRATCH/install.txt" ||
    { cat "$SCRATCH/install.txt" >&2; fail "cmake --install failed"; }
}

check_install() {
  local prefix=$SCRATCH/prefix folder port i status
  install_into "$prefix"
  folder=$prefix/lib/quorlane
  [ -x "$folder/quorlane" ] || fail "no executable at lib/quorlane/quorlane"
  [ "$(readlink "$prefix/bin/quorlane")" = ../lib/quorlane/quorlane ] ||
    fail "bin/quorlane is not a link to ../lib/quorlane/quorlane"
  for unit in quorlane.service quorlane@.service; do
    grep -q "^ExecStart=$prefix/lib/quorlane" "$prefix/lib/systemd/system/$unit" ||
      fail "$unit does not start the program under the prefix"
  done
  for unit in quorlane.socket quorlane@.socket; do
    [ -f "$prefix/lib/systemd/system/$unit" ] || fail "$unit was not installed"
  done

  # Started through the link, the program must take port.ini and wwwroot/
  # from the folder the link leads to.
  printf '[PORTS]\nPort=0\n' >"$folder/port.ini"
  "$prefix/bin/quorlane" </dev/null >"$SCRATCH/stdout.txt" 2>"$SCRATCH/stderr.txt" &
  SERVER_PID=$!
  port=
  for i in $(seq 1 200); do
    port=$(sed -n 's/^HTTP Server is active on port: \([0-9]*\)$/\1/p' "$SCRATCH/stdout.txt")
    [ -n "$port" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$SCRATCH/stdout.txt" "$SCRATCH/stderr.txt" >&2; fail "the installed program reported no port"; }
  curl -sf -o "$SCRATCH/app.css" "http://127.0.0.1:$port/css/app.css" || fail "GET /css/app.css failed"
  cmp -s "$SCRATCH/app.css" "$REPO/wwwroot/css/app.css" || fail "/css/app.css is not the web root's file"
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/\$/health")" = 200 ] || fail "/\$/health did not answer 200"

  kill -TERM "$SERVER_PID"
  status=0
  wait "$SERVER_PID" || status=$?
  SERVER_PID=
  [ "$status" = 0 ] || fail "the installed program exited with $status after SIGTERM"
}

check_systemd() {
  command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
  local prefix=$SCRATCH/prefix units output
  install_into "$prefix"
  units=$prefix/lib/systemd/system
  # An instance folder and its socket's port as the template's comments
  # make them.
  cp -r "$prefix/lib/quorlane" "$prefix/lib/quorlane-a"
  mkdir -p "$units/quorlane@a.socket.d"
  printf '[Socket]\nListenStream=0.0.0.0:8881\n' >"$units/quorlane@a.socket.d/port.conf"
  # verify reports unknown keys and bad values but still exits 0: any output
  # is a failure. The services pull in their sockets; those are named too.
  output=$(cd "$units" && SYSTEMD_LOG_COLOR=0 systemd-analyze verify ./quorlane.service ./quorlane.socket \
    ./quorlane@a.service ./quorlane@a.socket 2>&1) ||
    { echo "$output" >&2; fail "systemd-analyze verify failed"; }
  [ -z "$output" ] || { echo "$output" >&2; fail "systemd-analyze verify reported problems"; }
  # A missing instance folder must be caught, or the check above proves little.
  cp -r "$units/quorlane@a.socket.d" "$units/quorlane@b.socket.d"
  output=$(cd "$units" && systemd-analyze verify ./quorlane@b.service 2>&1) &&
    fail "systemd-analyze verify accepted an instance without its folder"
  # So must an instance whose socket has no port.
  cp -r "$prefix/lib/quorlane" "$prefix/lib/quorlane-c"
  output=$(cd "$units" && systemd-analyze verify ./quorlane@c.service 2>&1) &&
    fail "systemd-analyze verify accepted an instance whose socket has no port"
  true
}

check_haproxy() {
  command -v haproxy >/dev/null || fail "haproxy not found; scripts/install-deps.sh --tests installs it"
  haproxy -dW -c -f "$DEPLOY/haproxy/haproxy.cfg" || fail "haproxy -c rejected haproxy/haproxy.cfg"
}

case $CHECK in
  install) check_install ;;
  systemd) check_systemd ;;
  haproxy) check_haproxy ;;
  *) fail "usage: deploy/check.sh install|systemd BUILD_DIR, or deploy/check.sh haproxy" ;;
esac
echo "deploy/check.sh $CHECK: ok"
