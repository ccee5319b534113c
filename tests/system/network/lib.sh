# Shared fixture of the Device call system tests, sourced by each test.
#
# Two private network namespaces joined by a veth pair:
#   daemon ns  "$NS_D": dornd, vD 10.77.0.1/24 fd77::1/64 (02:77:00:00:00:01),
#                       a default route over vD so the limited broadcast has
#                       a way out, which leads only into the peer ns
#   peer ns    "$NS_P": vP 10.77.0.2/24 fd77::2/64 and the datagram recorder
# Names resolve through hosts and resolv.conf files of the daemon ns alone
# (ip netns exec mounts /etc/netns/<ns>/ over /etc), and the resolver's
# server is the namespace's own loopback, so no lookup leaves either.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PYTHON=/usr/bin/python3
. "$HERE/../lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "needs iproute2"
[ -x "$PYTHON" ] || skip "needs $PYTHON"
[ -n "${DORND:-}" ] && [ -x "$DORND" ] || skip "DORND is not set to the built daemon"
DEVICE_CALL="${DEVICE_CALL:-${DORN_BUILD_DIR:-}/tests/tools/device_call}"
[ -x "$DEVICE_CALL" ] || skip "device_call not built"

TAG="$(basename "$0" .sh | tr -cd 'a-z0-9')"

in_d() { ip netns exec "$NS_D" "$@"; }
in_p() { ip netns exec "$NS_P" "$@"; }

# Sets NS_D, NS_P and WORK; everything goes again on exit.
make_namespaces() {
  ns_setup "dornd-$TAG"
  ns_peer "peer-$TAG" vD vP
  NS_D=$NS
  NS_P=$PEER_NS
  ip -n "$NS_D" link set vD address 02:77:00:00:00:01
  ip -n "$NS_D" addr add 10.77.0.1/24 dev vD
  ip -n "$NS_D" addr add fd77::1/64 dev vD nodad
  ip -n "$NS_P" addr add 10.77.0.2/24 dev vP
  ip -n "$NS_P" addr add fd77::2/64 dev vP nodad
  ip -n "$NS_D" link set vD up
  ip -n "$NS_P" link set vP up
  ip -n "$NS_D" route add default dev vD
  mkdir -p "/etc/netns/$NS_D"
  printf '127.0.0.1 localhost\n10.77.0.2 peerhost\n' >"/etc/netns/$NS_D/hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$NS_D/resolv.conf"
}

# start_recorder NS NAME BIND...: records datagrams into $WORK/NAME.
start_recorder() {
  local ns=$1 name=$2
  shift 2
  : >"$WORK/$name"
  ip netns exec "$ns" "$PYTHON" "$HERE/recorder.py" "$WORK/$name" "$WORK/$name.ready" "$@" &
  PIDS+=($!)
  local i
  for i in $(seq 100); do
    [ -e "$WORK/$name.ready" ] && return 0
    sleep 0.05
  done
  echo "recorder $name did not start" >&2
  exit 1
}

# start_daemon [PREFIX...]: runs dornd in the daemon ns (its log in
# $WORK/dornd.log) and waits for the RPC port.
start_daemon() {
  (cd "$WORK" && exec ip netns exec "$NS_D" "$@" "$DORND" >"$WORK/dornd.out" 2>"$WORK/dornd.log") &
  PIDS+=($!)
  local i
  for i in $(seq 400); do
    if in_d bash -c 'exec 3<>/dev/tcp/127.0.0.1/33330' 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "dornd did not listen on 33330; its log:" >&2
  cat "$WORK/dornd.log" >&2
  exit 1
}

# call ARGS...: one Device call from the daemon ns; prints device_call's lines.
call() { in_d "$DEVICE_CALL" 127.0.0.1:33330 "$@" </dev/null; }

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    printf '  expected: %s\n  actual:   %s\n' "$2" "$3" >&2
  fi
}

# new_records NAME [COUNT]: the lines a recorder wrote since the last call
# of new_records for it. Runs in command substitutions, so the count of
# lines already seen lives in a file. With COUNT, waits (up to 10 s) for at
# least that many new lines first: on a loaded machine the recorder may be
# scheduled late. Then it gives stray extra datagrams a moment to show.
new_records() {
  local name=$1 want=${2:-0} skip=0 total i
  [ -e "$WORK/$name.seen" ] && skip=$(cat "$WORK/$name.seen")
  for i in $(seq 200); do
    [ $(($(wc -l <"$WORK/$name") - skip)) -ge "$want" ] && break
    sleep 0.05
  done
  sleep 0.2
  total=$(wc -l <"$WORK/$name")
  echo "$total" >"$WORK/$name.seen"
  tail -n "+$((skip + 1))" "$WORK/$name" | head -n "$((total - skip))"
}

# lines TEXT: how many lines TEXT has (0 when empty).
lines() { [ -z "$1" ] && echo 0 || printf '%s\n' "$1" | wc -l; }

# has_log_line TEXT: a log line whose message (after the stamp) is TEXT.
has_log_line() { cut -d' ' -f3- "$WORK/dornd.log" | grep -qxF -- "$1"; }

finish() {
  if [ "$FAILED" -ne 0 ]; then
    echo "--- dornd log" >&2
    cat "$WORK/dornd.log" >&2
    exit 1
  fi
  echo "PASS"
}
