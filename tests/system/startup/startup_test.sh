#!/usr/bin/env bash
# dornd in a private network namespace: the start-up lines, a second
# instance that cannot bind the RPC port, serving without standard error, and
# the allocator setting the daemon starts itself with.
set -euo pipefail

PYTHON=/usr/bin/python3
RAW="${DORN_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}/tests/component/rpc/raw_h2.py"
. "$(dirname "$0")/../lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "needs iproute2"
[ -n "${DORND:-}" ] && [ -x "$DORND" ] || skip "DORND is not set to the built daemon"

ns_setup dornd-start

# The build stamps this daemon was built with (empty by default).
cache="${DORN_BUILD_DIR:-}/CMakeCache.txt"
version=""; built=""
if [ -f "$cache" ]; then
  version="$(sed -n 's/^DORN_BUILD_VERSION:STRING=//p' "$cache")"
  built="$(sed -n 's/^DORN_BUILD_TIME:STRING=//p' "$cache")"
fi
STAMP='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
ere_quote() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|/]/\\&/g'; }

wait_for_line() {  # file text
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

check_lines() {  # file, then one extended regex per expected line
  local file="$1"; shift
  local n=$#
  local got
  got="$(wc -l <"$file")"
  [ "$got" -eq "$n" ] || { fail "$file: $got lines, want $n:"; cat "$file" >&2; return; }
  local i=1
  for want in "$@"; do
    sed -n "${i}p" "$file" | grep -Eqx -- "$want" || fail "$file line $i: $(sed -n "${i}p" "$file") !~ $want"
    i=$((i + 1))
  done
}

# 1. A normal start: the four lines.
cd "$WORK"
ip netns exec "$NS" "$DORND" 2>"$WORK/first.log" &
PIDS+=($!)
wait_for_line "$WORK/first.log" "start grpc server" || fail "no start grpc server line"
sleep 0.2
check_lines "$WORK/first.log" "${STAMP}$(ere_quote "$version")" "${STAMP}$(ere_quote "$built")" \
  "${STAMP}start proxy server" "${STAMP}start grpc server"
in_ns "$PYTHON" "$RAW" 33330 settings_and_http1 || fail "the RPC port does not speak HTTP/2 as it should"
in_ns "$PYTHON" "$RAW" 33330 malformed_path || fail "RPC statuses on the daemon"

# 2. A second instance while the first holds 33330.
set +e
in_ns timeout 20 "$DORND" 2>"$WORK/second.log"
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "second instance exit status $rc, want 1"
check_lines "$WORK/second.log" "${STAMP}$(ere_quote "$version")" "${STAMP}$(ere_quote "$built")" \
  "${STAMP}start proxy server" "${STAMP}failed to listen : .+"
kill "${PIDS[0]}"; wait "${PIDS[0]}" 2>/dev/null || true
PIDS=()

# 3. Without any standard error it serves all the same.
ip netns exec "$NS" "$DORND" 2>&- &
PIDS+=($!)
ok=0
for _ in $(seq 50); do
  if in_ns "$PYTHON" "$RAW" 33330 malformed_path 2>/dev/null; then ok=1; break; fi
  sleep 0.1
done
[ "$ok" -eq 1 ] || fail "no service without standard error"
in_ns "$PYTHON" "$RAW" 33330 settings_and_http1 || fail "log lines reached a connection without standard error"
kill -0 "${PIDS[0]}" 2>/dev/null || fail "daemon without standard error is gone"
kill "${PIDS[0]}"; wait "${PIDS[0]}" 2>/dev/null || true
PIDS=()

# 4. On glibc the daemon runs without per-thread malloc caches: it starts
# itself again with the setting added to GLIBC_TUNABLES, keeping the other
# tunables; a cache setting of the operator's own is left alone. Sanitizer
# builds keep their own allocator.
sanitize=""
[ -f "$cache" ] && sanitize="$(sed -n 's/^DORN_SANITIZE:STRING=//p' "$cache")"
if ldd "$DORND" 2>/dev/null | grep -q 'libc\.so\.6' && [ -z "$sanitize" ]; then
  tunables_of() {  # sets GOT to the daemon's GLIBC_TUNABLES when started with $1 (unset if empty)
    local log="$WORK/tunables.log"
    : >"$log"
    if [ -n "$1" ]; then
      ip netns exec "$NS" env GLIBC_TUNABLES="$1" "$DORND" 2>"$log" &
    else
      ip netns exec "$NS" env -u GLIBC_TUNABLES "$DORND" 2>"$log" &
    fi
    local pid=$!
    wait_for_line "$log" "start grpc server" || fail "no start grpc server line (GLIBC_TUNABLES=$1)"
    [ "$(grep -c 'start proxy server' "$log")" -eq 1 ] || fail "start-up lines written twice (GLIBC_TUNABLES=$1)"
    # Started again, it still goes by its own name.
    local name; name="$(basename "$DORND")"
    [ "$(cat /proc/$pid/comm)" = "${name:0:15}" ] || fail "runs as '$(cat /proc/$pid/comm)', not '${name:0:15}' (GLIBC_TUNABLES=$1)"
    # The loader splits the value in place at each colon as it reads it.
    GOT="$(tr '\0' '\n' </proc/$pid/environ | awk '
      /^GLIBC_TUNABLES=/ { v = substr($0, 16); on = 1; next }
      on && /^glibc\./ { v = v ":" $0; next }
      { on = 0 }
      END { print v }')"
    kill "$pid"; wait "$pid" 2>/dev/null || true
  }
  while IFS='|' read -r given want; do
    tunables_of "$given"  # not in a subshell: its checks count
    [ "$GOT" = "$want" ] || fail "GLIBC_TUNABLES '$given' ran as '$GOT', want '$want'"
  done <<'CASES'
|glibc.malloc.tcache_count=0
glibc.malloc.arena_max=4|glibc.malloc.arena_max=4:glibc.malloc.tcache_count=0
glibc.malloc.tcache_count=3|glibc.malloc.tcache_count=3
CASES
fi

[ "$FAILED" -eq 0 ] && echo "PASS"
exit "$FAILED"
