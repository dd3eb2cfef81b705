#!/usr/bin/env bash
# Redis Sentinel on one machine, for trying quorlane's failover: a master
# (master.conf, port 6380), its replica (replica.conf, 6381) and three
# sentinels (sentinel-N.conf, 26380 to 26382), in a scratch folder of their
# own, with their logs there. Ctrl+C stops all five and removes the folder.
#
# quorlane's port.ini:
#   [SESSIONS]
#   Store=redis-sentinel://127.0.0.1:26380,127.0.0.1:26381,127.0.0.1:26382/quorlane
#
# Then, from another terminal, force a failover and watch quorlane follow:
#   redis-cli -p 26380 sentinel failover quorlane
#   redis-cli -p 26380 sentinel get-master-addr-by-name quorlane
# With passwords in the files (see master.conf), give redis-cli the
# sentinel's or the server's with REDISCLI_AUTH=... in its environment; this
# script reads them from the files.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v redis-server >/dev/null ||
  { echo "redis-server not found: sudo apt-get install redis-server redis-sentinel" >&2; exit 1; }

# The sentinels rewrite their files and the servers': they work on copies.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorlane-sentinel.XXXXXX")
cp "$HERE"/master.conf "$HERE"/replica.conf "$HERE"/sentinel-[123].conf "$WORK"/
cd "$WORK"

pids=()
stop() {
  trap - INT TERM EXIT
  if [ "${#pids[@]}" -gt 0 ]; then kill -TERM "${pids[@]}" 2>/dev/null || true; fi
  wait
  cd /
  rm -rf "$WORK"
  echo "Stopped."
}
# Ctrl+C (and SIGTERM) is the way to stop: a clean exit.
trap 'stop; exit 0' INT TERM
trap stop EXIT

port_of() { sed -n 's/^port \([0-9]*\)$/\1/p' "$1"; }
# The password a file's server asks for, without quotes; empty when none.
password_of() { sed -n 's/^requirepass "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$1"; }
# wait_for SECONDS COMMAND...: until COMMAND succeeds; false when it did not
# in time.
wait_for() {
  local i
  for i in $(seq 1 $(($1 * 10))); do
    "${@:2}" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
MASTER=$(port_of master.conf)
REPLICA=$(port_of replica.conf)
SENTINELS=("$(port_of sentinel-1.conf)" "$(port_of sentinel-2.conf)" "$(port_of sentinel-3.conf)")

redis-server "$WORK/master.conf" &
pids+=($!)
redis-server "$WORK/replica.conf" &
pids+=($!)
# A sentinel learns of the replica from the master, when it first asks and
# then every 10 s: the replica is given time to connect first.
wait_for 10 env REDISCLI_AUTH="$(password_of replica.conf)" sh -c "redis-cli -p $REPLICA role | grep -qx connected" ||
  echo "The replica has not connected to the master yet; see $WORK/replica.log."
for n in 1 2 3; do
  redis-server "$WORK/sentinel-$n.conf" --sentinel &
  pids+=($!)
done
# The sentinels find each other through the master within a few seconds.
if wait_for 20 env REDISCLI_AUTH="$(password_of sentinel-1.conf)" \
  sh -c "redis-cli -p ${SENTINELS[0]} sentinel ckquorum quorlane | grep -q '^OK 3 '"; then
  echo "Ready: the sentinels watch the master on port $MASTER and its replica on $REPLICA."
else
  echo "The sentinels do not agree yet; see the logs in $WORK."
fi
echo "quorlane's port.ini: Store=redis-sentinel://127.0.0.1:${SENTINELS[0]},127.0.0.1:${SENTINELS[1]},\
127.0.0.1:${SENTINELS[2]}/quorlane"
echo "Logs and the rewritten files: $WORK. Ctrl+C stops all five."
wait
