# Sourced by the system tests: skip/fail helpers and one private network
# namespace with loopback up, removed with everything it ran on exit.
#   ns_setup NAME   sets NS, WORK (a temporary folder) and PIDS (processes
#                   the test started: killed and reaped on exit)
#   ns_peer NAME DEV PEER_DEV
#                   a second namespace, PEER_NS, with loopback up, joined to
#                   NS by a veth pair: DEV in NS, PEER_DEV in PEER_NS, both
#                   down and without addresses; removed on exit too
#   in_ns CMD...    runs CMD inside the namespace (foreground only: a
#                   background function would leave $! naming a subshell)
#   without_memory_caches
#                   true when the build was made with DORN_MEMORY_CACHES off
# Files a test puts in /etc/netns/<namespace>/ (which ip netns exec mounts
# over /etc) go with the namespace.

skip() { echo "SKIP: $*" >&2; exit 77; }
FAILED=0
fail() { echo "FAIL: $*" >&2; FAILED=1; }

# True when the build under test keeps no memory for reuse
# (DORN_MEMORY_CACHES off): it gives nothing back after a load and leaves
# the allocator as it starts.
without_memory_caches() {
  grep -qsiE '^DORN_MEMORY_CACHES:BOOL=(OFF|0|FALSE|NO|N)$' "${DORN_BUILD_DIR:-}/CMakeCache.txt"
}

ns_setup() {
  NS="$1$$"
  PEER_NS=
  WORK="$(mktemp -d)"
  PIDS=()
  trap ns_cleanup EXIT
  # Stopped by a signal, the test still cleans up on the way out.
  trap 'exit 1' INT TERM
  ip netns add "$NS"
  ip -n "$NS" link set lo up
}

ns_peer() {
  PEER_NS="$1$$"
  ip netns add "$PEER_NS"
  ip -n "$PEER_NS" link set lo up
  ip -n "$NS" link add "$2" type veth peer name "$3" netns "$PEER_NS"
}

ns_cleanup() {
  local pid ns
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$NS" $PEER_NS; do
    [ -n "$ns" ] || continue
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "$WORK"
}

in_ns() { ip netns exec "$NS" "$@"; }
