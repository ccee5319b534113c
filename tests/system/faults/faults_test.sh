#!/usr/bin/env bash
# dornd in a private network namespace under faults and bad input:
# back-ends that die or never answer, clients that vanish or reset,
# handshake garbage, request smuggling shapes, 10,000 idle connections and
# HTTP/2 control-frame floods on both HTTP/2 ports.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
SRC="${DORN_SOURCE_DIR:-$(cd "$HERE/../../.." && pwd)}"
. "$HERE/../lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "needs iproute2"
[ -n "${DORND:-}" ] && [ -x "$DORND" ] || skip "DORND is not set to the built daemon"
/usr/bin/python3 -c "import h2" 2>/dev/null || skip "needs python3-h2"

ns_setup dornd-faults

# Room for 10,000 connections on each side (the daemon and the client
# are separate processes and inherit the limit from this test).
ulimit -n "$(ulimit -Hn)"

bash "$SRC/scripts/keystore.sh" "$WORK"
cd "$WORK"
ip netns exec "$NS" "$DORND" 2>"$WORK/dornd.log" &
PID=$!
PIDS+=("$PID")
for _ in $(seq 100); do grep -q "start grpc server" "$WORK/dornd.log" 2>/dev/null && break; sleep 0.1; done
grep -q "start grpc server" "$WORK/dornd.log" || { cat "$WORK/dornd.log" >&2; fail "dornd did not start"; exit 1; }
# The proxy listeners bind on their own tasks: the log line does not mean
# their ports are open yet.
for port in 3000 3333 443; do
  for _ in $(seq 100); do
    in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && break
    sleep 0.1
  done
done

cases=(${FAULT_CASES:-smuggling backend_dies_mid_body client_leaves_unanswered client_vanishes_in_tunnel
       h2_reset_mid_answer tls_garbage h2_floods idle_flood})
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 10200 ]; then
  echo "note: open-file limit $(ulimit -n) leaves out the 10,000 idle connections" >&2
  cases=("${cases[@]/idle_flood/}")
fi
# A sanitized daemon holds freed memory in quarantine: no RSS bounds then.
grep -qa -e __asan_init -e __tsan_init "$DORND" && export DORN_SANITIZED=1
in_ns /usr/bin/python3 "$HERE/faults.py" "$PID" "$WORK/keystore" "${cases[@]}" || fail "fault cases (above)"
kill -0 "$PID" 2>/dev/null || fail "dornd died"
echo "--- dornd log" >&2
tail -n 40 "$WORK/dornd.log" >&2
exit "$FAILED"
