#!/usr/bin/env bash
# dornd in a private network namespace: the start-up lines, a second
# instance that cannot bind the RPC port, serving without standard error,
# the allocator setting the daemon starts itself with, and the line of each
# proxy listener that cannot start (no keystore, a port another process
# holds, no right to bind 443).
#
# DORN_UNDER_WINE=1 says DORND runs the Windows program under Wine
# (scripts/windows/test.sh sets it, with scripts/windows/dornd-wine.sh as
# DORND): its lines name paths and errors as Windows does.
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

# 1. A start without a keystore: the four lines, then one line for each
# TLS listener, in launch order (the listeners run once the RPC server
# does). The plain routes serve.
cd "$WORK"
WD="$(pwd -P)"
CRT="$WD/keystore/server.crt"
if [ -n "${DORN_UNDER_WINE:-}" ]; then
  # The Windows program names the file after its working directory as
  # Windows reports it (Z:\tmp\...), which Wine's winepath gives for this
  # folder; DORND runs it in the namespace's own Wine prefix.
  CRT="$(in_ns env DORND_EXE=winepath "$DORND" -w "$WD")\\keystore\\server.crt"
fi
ip netns exec "$NS" "$DORND" 2>"$WORK/first.log" &
PIDS+=($!)
wait_for_line "$WORK/first.log" "proxy listener :3334 " || fail "no line for the listener on 3334"
no_keystore() { echo "${STAMP}$(ere_quote "proxy listener :$1 not started: keystore $CRT: No such file or directory")"; }
check_lines "$WORK/first.log" "${STAMP}$(ere_quote "$version")" "${STAMP}$(ere_quote "$built")" \
  "${STAMP}start proxy server" "${STAMP}start grpc server" "$(no_keystore 3443)" "$(no_keystore 443)" \
  "$(no_keystore 3334)"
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
# builds keep their own allocator, and a build without the memory caches
# leaves the allocator as it starts.
sanitize=""
[ -f "$cache" ] && sanitize="$(sed -n 's/^DORN_SANITIZE:STRING=//p' "$cache")"
if ldd "$DORND" 2>/dev/null | grep -q 'libc\.so\.6' && [ -z "$sanitize" ] && ! without_memory_caches; then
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

# 5. With a keystore and another process on 443: one line for 443, the
# other four routes serve. Once all four accept, no other line can come.
# (The probes of the TLS ports close before a handshake: each leaves a
# handshake error line, which the checks leave out.)
bash "$DORN_SOURCE_DIR/scripts/keystore.sh" "$WORK"
can_connect() { in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
wait_ports() {  # ports...: waits until each accepts connections
  local port ok
  for port in "$@"; do
    ok=0
    for _ in $(seq 100); do
      if can_connect "$port"; then ok=1; break; fi
      sleep 0.1
    done
    [ "$ok" -eq 1 ] || fail "port $port does not accept connections"
  done
}
without_probes() { grep -v ' http: TLS handshake error from ' "$1" >"$1.lines" || true; echo "$1.lines"; }
ip netns exec "$NS" "$PYTHON" -c '
import socket, time
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 443))
s.listen()
time.sleep(120)' &
PIDS+=($!)
wait_ports 443
ip netns exec "$NS" "$DORND" 2>"$WORK/taken.log" &
PIDS+=($!)
wait_for_line "$WORK/taken.log" "proxy listener :443 " || fail "no line for the listener on 443"
wait_ports 3443 3000 3333 3334
# The text is the system's own for the error: strerror's on Linux; on
# Windows the message table's for WSAEADDRINUSE (FormatMessage, through
# Boost's system category), which Wine's table lacks, so under Wine Boost's
# fallback.
in_use="$(ere_quote "Address already in use")"
if [ -n "${DORN_UNDER_WINE:-}" ]; then
  in_use="($(ere_quote "Only one usage of each socket address (protocol/network address/port) is normally permitted")|$(ere_quote "Unknown error (10048)"))"
fi
check_lines "$(without_probes "$WORK/taken.log")" "${STAMP}$(ere_quote "$version")" "${STAMP}$(ere_quote "$built")" \
  "${STAMP}start proxy server" "${STAMP}start grpc server" \
  "${STAMP}proxy listener :443 not started: listen tcp :443: $in_use"
kill "${PIDS[@]}" 2>/dev/null || true
wait "${PIDS[@]}" 2>/dev/null || true
PIDS=()

# 6. Without the right to bind ports below 1024: one line for 443, the
# other routes serve. Windows has no such right (any user binds 443), so
# the Windows program is not run so.
chmod 711 "$WORK"
chmod -R a+rX "$WORK/keystore"
if [ -n "${DORN_UNDER_WINE:-}" ]; then
  echo "note: binding 443 needs no privilege on Windows; the no-permission case is left out under Wine" >&2
elif ip netns exec "$NS" setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$DORND"; then
  ip netns exec "$NS" setpriv --reuid=65534 --regid=65534 --clear-groups "$DORND" 2>"$WORK/unprivileged.log" &
  PIDS+=($!)
  wait_for_line "$WORK/unprivileged.log" "proxy listener :443 " || fail "no line for the listener on 443"
  wait_ports 3443 3000 3333 3334
  check_lines "$(without_probes "$WORK/unprivileged.log")" "${STAMP}$(ere_quote "$version")" "${STAMP}$(ere_quote "$built")" \
    "${STAMP}start proxy server" "${STAMP}start grpc server" \
    "${STAMP}proxy listener :443 not started: listen tcp :443: Permission denied"
  kill "${PIDS[@]}" 2>/dev/null || true
  wait "${PIDS[@]}" 2>/dev/null || true
  PIDS=()
else
  echo "note: an unprivileged user cannot run $DORND here; the no-permission case is left out" >&2
fi

[ "$FAILED" -eq 0 ] && echo "PASS"
exit "$FAILED"
