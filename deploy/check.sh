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
#   deploy/check.sh prometheus          promtool check rules of prometheus/quorlane-alerts.yml, and
#                                       its cases (prometheus/quorlane-alerts.test.yml)
#   deploy/check.sh logrotate BUILD_DIR logrotate/quorlane, its paths moved into a scratch folder:
#                                       logrotate -d, then two real rotations, for a server run by
#                                       hand (its PidFile) and for one run as a service (systemctl,
#                                       played by a stand-in that signals it as systemd would)
#   deploy/check.sh redis               redis/run.sh with its five files, their ports moved to free
#                                       ones: the sentinels find the master, its replica and each
#                                       other, a forced failover promotes the replica and demotes the
#                                       old master, and Ctrl+C's signal stops all five (exit 77,
#                                       skipped, where redis-server is missing)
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
RUN_PID=
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -KILL "$SERVER_PID" 2>/dev/null || true
  fi
  # redis/run.sh stops its five processes on SIGTERM; a SIGKILL would leave
  # them running.
  if [ -n "$RUN_PID" ] && kill -0 "$RUN_PID" 2>/dev/null; then
    kill -TERM "$RUN_PID" 2>/dev/null || true
    wait "$RUN_PID" 2>/dev/null || true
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

check_prometheus() {
  command -v promtool >/dev/null || fail "promtool not found; scripts/install-deps.sh --tests installs prometheus"
  promtool check rules "$DEPLOY/prometheus/quorlane-alerts.yml" || fail "promtool check rules failed"
  (cd "$DEPLOY/prometheus" && promtool test rules quorlane-alerts.test.yml) || fail "an alert case failed"
}

# wait_for COMMAND...: up to 10 s for COMMAND to succeed.
wait_for() {
  local i
  for i in $(seq 1 200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# One way of running the server, rotated twice. $1: "hand" (port.ini names
# a pid file beside the log) or "service" (no pid file; the stand-in
# systemctl signals the process).
rotate_twice() {
  local way=$1 folder=$SCRATCH/$1 logs port status conf=$SCRATCH/logrotate-$1.conf state=$SCRATCH/state-$1
  if [ "$way" = hand ]; then logs=$SCRATCH/log/quorlane; else logs=$SCRATCH/log/quorlane-a; fi
  mkdir -p "$folder" "$logs"
  cp "$BUILD/quorlane" "$folder/quorlane"
  cp -r "$REPO/wwwroot" "$folder/wwwroot"
  printf '[PORTS]\nPort=0\n[LOG]\nAccess=%s/access.log\n' "$logs" >"$folder/port.ini"
  [ "$way" = hand ] && printf 'PidFile=%s/quorlane.pid\n' "$logs" >>"$folder/port.ini"
  # The shipped file, with /var/log/ moved into the scratch folder.
  sed "s#/var/log/#$SCRATCH/log/#g" "$DEPLOY/logrotate/quorlane" >"$conf"

  "$folder/quorlane" </dev/null >"$folder/stdout.txt" 2>"$folder/stderr.txt" &
  SERVER_PID=$!
  echo "$SERVER_PID" >"$SCRATCH/main-pid"
  wait_for grep -q '^HTTP Server is active on port: ' "$folder/stdout.txt" ||
    { cat "$folder/stdout.txt" "$folder/stderr.txt" >&2; fail "$way: the server reported no port"; }
  port=$(sed -n 's/^HTTP Server is active on port: \([0-9]*\)$/\1/p' "$folder/stdout.txt")
  if [ "$way" = hand ]; then
    [ "$(cat "$logs/quorlane.pid")" = "$SERVER_PID" ] || fail "hand: the pid file does not hold the server's id"
  fi

  local round
  for round in 1 2 3; do
    curl -s -o /dev/null "http://127.0.0.1:$port/css/app.css?round=$round" || fail "$way: request $round failed"
    wait_for grep -q "round=$round " "$logs/access.log" 2>/dev/null ||
      fail "$way: request $round's line did not reach access.log"
    [ "$round" = 3 ] && break
    if [ "$round" = 1 ]; then
      # A dry run reads the file, finds both kinds of folder and moves nothing.
      "$LOGROTATE" -d -s "$state" "$conf" >"$SCRATCH/dry-$way.txt" 2>&1 ||
        { cat "$SCRATCH/dry-$way.txt" >&2; fail "$way: logrotate -d failed"; }
      ! grep -qi 'error' "$SCRATCH/dry-$way.txt" || { cat "$SCRATCH/dry-$way.txt" >&2; fail "$way: logrotate -d reported an error"; }
      grep -q "considering log $logs/access.log" "$SCRATCH/dry-$way.txt" ||
        { cat "$SCRATCH/dry-$way.txt" >&2; fail "$way: logrotate -d did not consider $logs/access.log"; }
      [ ! -e "$logs/access.log.1" ] || fail "$way: logrotate -d moved the log"
    fi
    PATH="$SCRATCH/bin:$PATH" "$LOGROTATE" -f -s "$state" "$conf" 2>"$SCRATCH/rotate-$way.txt" ||
      { cat "$SCRATCH/rotate-$way.txt" >&2; fail "$way: logrotate failed"; }
    # The signal made the server open the name again: a new file.
    wait_for test -e "$logs/access.log" || fail "$way: no new access.log after rotation $round"
  done
  # Each request's line is in the file of its round, the oldest compressed
  # (delaycompress: one round later), none in a later one.
  gzip -dc "$logs/access.log.2.gz" | grep -q "round=1 " || fail "$way: round 1 is not in access.log.2.gz"
  grep -q "round=2 " "$logs/access.log.1" || fail "$way: round 2 is not in access.log.1"
  [ "$(grep -c 'round=' "$logs/access.log")" = 1 ] || fail "$way: access.log holds other rounds than the last"
  [ ! -e "$logs/access.log.1.gz" ] || fail "$way: the file still being written was compressed"

  kill -TERM "$SERVER_PID"
  status=0
  wait "$SERVER_PID" || status=$?
  SERVER_PID=
  [ "$status" = 0 ] || fail "$way: the server exited with $status after SIGTERM"
  if [ "$way" = hand ]; then
    [ ! -e "$logs/quorlane.pid" ] || fail "hand: the pid file was left behind"
  fi
}

check_logrotate() {
  [ -x "$BUILD/quorlane" ] || fail "no server in $BUILD"
  LOGROTATE=$(command -v logrotate || echo /usr/sbin/logrotate)
  [ -x "$LOGROTATE" ] || fail "logrotate not found; scripts/install-deps.sh --tests installs it"
  # systemd's part, played for the service: "systemctl kill" sends its
  # signal to the main process of the units it names.
  mkdir -p "$SCRATCH/bin"
  cat >"$SCRATCH/bin/systemctl" <<STANDIN
#!/bin/sh
[ "\$1" = kill ] || exit 1
signal=
for argument; do
  case \$argument in --signal=*) signal=\${argument#--signal=} ;; esac
done
echo "\$*" >>"$SCRATCH/systemctl-calls"
[ -s "$SCRATCH/service-pid" ] || exit 1
kill -s "\${signal#SIG}" "\$(cat "$SCRATCH/service-pid")"
STANDIN
  chmod +x "$SCRATCH/bin/systemctl"

  rotate_twice hand
  # As a service: no pid file; the stand-in knows the main process.
  ln -sf "$SCRATCH/main-pid" "$SCRATCH/service-pid"
  rotate_twice service
  grep -q "kill --kill-whom=main --signal=SIGUSR1 quorlane.service quorlane@\*.service" "$SCRATCH/systemctl-calls" ||
    fail "postrotate did not ask systemd to signal the services"
}

# free_ports N: N loopback ports nothing listens on, below the range the
# system hands out to clients, into the array ports.
free_ports() {
  local port
  ports=()
  while [ "${#ports[@]}" -lt "$1" ]; do
    port=$((10000 + RANDOM % 20000))
    case " ${ports[*]} " in *" $port "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      ports+=("$port")
    fi
  done
}

# wait_up_to SECONDS COMMAND...: as wait_for, with another bound.
wait_up_to() {
  local i
  for i in $(seq 1 $(($1 * 20))); do
    "${@:2}" && return 0
    sleep 0.05
  done
  return 1
}

# sentinel_says PORT ARGUMENTS...: the sentinel's answer, one word a line.
sentinel_says() { redis-cli -p "$1" sentinel "${@:2}" 2>/dev/null; }

# Every sentinel names the server on port $1 as the master.
all_name_master() {
  local sentinel
  for sentinel in "${sentinels[@]}"; do
    [ "$(sentinel_says "$sentinel" get-master-addr-by-name quorlane | sed -n 2p)" = "$1" ] || return 1
  done
}

# Every sentinel sees the other two and a quorum (ckquorum), and lists the
# server on port $1 as a replica that is up.
all_ready_with_replica() {
  local sentinel
  for sentinel in "${sentinels[@]}"; do
    sentinel_says "$sentinel" ckquorum quorlane | grep -q '^OK 3 ' || return 1
    sentinel_says "$sentinel" replicas quorlane | tr '\n' ' ' |
      grep -q "^name 127.0.0.1:$1 .* flags slave .* master-link-status ok " || return 1
  done
}

# The ROLE of the server on port $1, on one line.
role_of() { redis-cli -p "$1" role 2>/dev/null | tr '\n' ' '; }

check_redis() {
  command -v redis-server >/dev/null || { echo "redis-server not found: skipped"; exit 77; }
  command -v redis-cli >/dev/null || fail "redis-cli not found (redis-tools, which redis-server needs, has it)"
  local copy=$SCRATCH/redis ports master replica sentinels file port started store
  mkdir -p "$copy"
  free_ports 5
  master=${ports[0]}
  replica=${ports[1]}
  sentinels=("${ports[@]:2}")
  # \b: 26380 holds 6380.
  for file in master.conf replica.conf sentinel-1.conf sentinel-2.conf sentinel-3.conf run.sh; do
    sed -E -e "s/\b26380\b/${sentinels[0]}/g" -e "s/\b26381\b/${sentinels[1]}/g" -e "s/\b26382\b/${sentinels[2]}/g" \
      -e "s/\b6380\b/$master/g" -e "s/\b6381\b/$replica/g" "$DEPLOY/redis/$file" >"$copy/$file"
  done
  chmod +x "$copy/run.sh"
  ! grep -Eqw '6380|6381|26380|26381|26382' "$copy"/* || fail "a port of redis/ was left unmoved"
  grep -q "^sentinel monitor quorlane 127.0.0.1 $master 2$" "$copy/sentinel-1.conf" ||
    fail "sentinel-1.conf does not watch the master as quorlane with quorum 2"

  started=$SECONDS
  TMPDIR=$SCRATCH "$copy/run.sh" >"$SCRATCH/run.txt" 2>&1 &
  RUN_PID=$!
  wait_up_to 25 grep -q '^Ready: ' "$SCRATCH/run.txt" ||
    { cat "$SCRATCH/run.txt" >&2; fail "run.sh did not report the sentinels ready"; }
  store="Store=redis-sentinel://127.0.0.1:${sentinels[0]},127.0.0.1:${sentinels[1]},127.0.0.1:${sentinels[2]}/quorlane"
  grep -qF "$store" "$SCRATCH/run.txt" || { cat "$SCRATCH/run.txt" >&2; fail "run.sh did not print the Store line"; }
  all_name_master "$master" || fail "the sentinels do not all name the master"
  wait_for all_ready_with_replica "$replica" || fail "the sentinels do not all see each other and the replica"

  [ "$(sentinel_says "${sentinels[1]}" failover quorlane)" = OK ] || fail "SENTINEL FAILOVER was refused"
  wait_for all_name_master "$replica" || fail "the sentinels did not switch to the replica"
  wait_for sh -c "redis-cli -p $replica role | head -n 1 | grep -qx master" ||
    fail "the replica did not become a master"
  # The old master still runs, and thinks itself a master until a sentinel
  # makes it a replica: at the first INFO 8 s after the switch.
  wait_up_to 20 sh -c "redis-cli -p $master role | tr '\n' ' ' | grep -q '^slave 127.0.0.1 $replica connected '" ||
    fail "the old master did not become a replica of the new one: $(role_of "$master")"
  echo "deploy/check.sh redis: switched over in $((SECONDS - started)) s"

  kill -TERM "$RUN_PID"
  wait "$RUN_PID" || fail "run.sh exited with $? after SIGTERM"
  RUN_PID=
  for port in "${ports[@]}"; do
    ! redis-cli -p "$port" ping >/dev/null 2>&1 || fail "port $port still answers after run.sh stopped"
  done
  ! compgen -G "$SCRATCH/quorlane-sentinel.*" >/dev/null || fail "run.sh left its folder behind"
}

case $CHECK in
  install) check_install ;;
  systemd) check_systemd ;;
  haproxy) check_haproxy ;;
  prometheus) check_prometheus ;;
  logrotate) check_logrotate ;;
  redis) check_redis ;;
  *) fail "usage: deploy/check.sh install|systemd|logrotate BUILD_DIR, or deploy/check.sh haproxy|prometheus|redis" ;;
esac
echo "deploy/check.sh $CHECK: ok"
