#!/usr/bin/env bash
# dornd in a private network namespace against HTTP/2 clients that try to
# make it hold memory: a header block that decodes far past the announced
# list size, answers that are never read, and request messages that are
# never finished. Each case bounds the daemon's resident memory.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
SRC="${DORN_SOURCE_DIR:-$(cd "$HERE/../../.." && pwd)}"
. "$HERE/../lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "needs iproute2"
[ -n "${DORND:-}" ] && [ -x "$DORND" ] || skip "DORND is not set to the built daemon"
/usr/bin/python3 -c "import h2, hpack" 2>/dev/null || skip "needs python3-h2"
# A sanitized daemon holds freed memory in quarantine and its shadow
# memory grows with every allocation, and a daemon built without the memory
# caches gives nothing back after a load: the cases still run, without
# bounds on resident memory.
grep -qa -e __asan_init -e __tsan_init "$DORND" && export DORN_SANITIZED=1
without_memory_caches && export DORN_SANITIZED=1

ns_setup dornd-memory
ulimit -n "$(ulimit -Hn)"

bash "$SRC/scripts/keystore.sh" "$WORK"
cd "$WORK"
ip netns exec "$NS" "$DORND" 2>"$WORK/dornd.log" &
PID=$!
PIDS+=("$PID")
for _ in $(seq 100); do grep -q "start grpc server" "$WORK/dornd.log" 2>/dev/null && break; sleep 0.1; done
grep -q "start grpc server" "$WORK/dornd.log" || { cat "$WORK/dornd.log" >&2; fail "dornd did not start"; exit 1; }
for port in 443 33330; do
  for _ in $(seq 100); do
    in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && break
    sleep 0.1
  done
done

cases=(${MEMORY_CASES:-hpack_bomb unread_answers unfinished_messages})
in_ns /usr/bin/python3 "$HERE/memory.py" "$PID" "$WORK/keystore" "${cases[@]}" || fail "memory cases (above)"
kill -0 "$PID" 2>/dev/null || fail "dornd died"
echo "--- dornd log" >&2
tail -n 20 "$WORK/dornd.log" >&2
exit "$FAILED"
