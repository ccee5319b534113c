# Sourced by the system tests: skip/fail helpers and one private network
# namespace with loopback up, removed with everything it ran on exit.
#   ns_setup NAME   sets NS, WORK (a temporary folder) and PIDS (processes
#                   the test started: killed and reaped on exit)
#   in_ns CMD...    runs CMD inside the namespace (foreground only: a
#                   background function would leave $! naming a subshell)

skip() { echo "SKIP: $*" >&2; exit 77; }
FAILED=0
fail() { echo "FAIL: $*" >&2; FAILED=1; }

ns_setup() {
  NS="$1$$"
  WORK="$(mktemp -d)"
  PIDS=()
  trap ns_cleanup EXIT
  ip netns add "$NS"
  ip -n "$NS" link set lo up
}

ns_cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}

in_ns() { ip netns exec "$NS" "$@"; }
