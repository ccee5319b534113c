#!/usr/bin/env bash
# scripts/probe.sh inside a private network namespace: every port down
# before the daemon runs; with port 3334 held by a plain listener that
# accepts and closes, only that TLS route is down (a TCP connect alone would
# pass) and the probe exits non-zero; with the whole daemon up it exits 0.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
PYTHON=/usr/bin/python3
PROBE="${DORN_SOURCE_DIR:-$here/../../..}/scripts/probe.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "needs iproute2"
[ -x "$PYTHON" ] || skip "needs $PYTHON"
for tool in curl openssl; do command -v $tool >/dev/null || skip "needs $tool"; done
[ -n "${DORND:-}" ] && [ -x "$DORND" ] || skip "DORND is not set to the built daemon"

ns_setup dornd-probe
"${DORN_SOURCE_DIR:-$here/../../..}/scripts/keystore.sh" "$WORK"
ports="33330 3443 3000 443 3333 3334"

start_daemon() {
  (cd "$WORK" && exec ip netns exec "$NS" "$DORND" 2>>"$WORK/dornd.log") &
  DAEMON=$!
  PIDS+=($DAEMON)
  for _ in $(seq 200); do
    in_ns bash -c 'exec 3<>/dev/tcp/127.0.0.1/33330' 2>/dev/null && return 0
    sleep 0.05
  done
  fail "dornd did not listen on 33330"
}

# probe_expect HOST RC DOWN...: the probe's exit status, and one line per
# port in order, "down" for the ports named, "up" for the others.
probe_expect() {
  local host=$1 rc_want=$2 rc=0 out
  shift 2
  out=$(in_ns "$PROBE" -t 3 "$host") || rc=$?
  [ "$rc" -eq "$rc_want" ] || fail "probe $host: exit status $rc, want $rc_want"
  local got want="" port state
  got=$(awk '{print $1, $3}' <<<"$out")
  for port in $ports; do
    state=up
    for d in "$@"; do [ "$d" = "$port" ] && state=down; done
    want+="$port $state"$'\n'
  done
  [ "$got" = "${want%$'\n'}" ] || fail "probe $host (down: ${*:-none}):"$'\n'"$out"
}

probe_expect 127.0.0.1 1 $ports

# Bound first, 3334 stays with the stand-in; the daemon's own listener
# cannot bind it and ends.
ip netns exec "$NS" "$PYTHON" -c '
import socket, sys
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 3334))
s.listen()
open(sys.argv[1], "w").close()
while True:
    s.accept()[0].close()
' "$WORK/held" &
HOLDER=$!
PIDS+=($HOLDER)
for _ in $(seq 100); do [ -e "$WORK/held" ] && break; sleep 0.05; done
start_daemon
probe_expect 127.0.0.1 1 3334
grep -q 'GetNetworkInterface probe' "$WORK/dornd.log" || fail "the probe's GetNICList call is not in the log"

kill "$DAEMON" "$HOLDER"
wait "$DAEMON" "$HOLDER" 2>/dev/null || true
start_daemon
probe_expect 127.0.0.1 0
probe_expect ::1 0
probe_expect localhost 0

[ "$FAILED" -eq 0 ] && echo "PASS"
[ "$FAILED" -eq 0 ] || { echo "--- dornd log" >&2; cat "$WORK/dornd.log" >&2; }
exit "$FAILED"
