#!/usr/bin/env bash
# Soak: dornd under mixed load (HTTP/1.1, HTTP/2 over TLS, gRPC calls,
# tunnels) for a bounded time in a private network namespace, with its RSS
# and open descriptors at start, middle and end. Not part of CI.
#   bench/soak.sh [--minutes N] [--dornd PATH]    (default 10 minutes)
# Builds dornd (Release) into build-soak/ ($BUILD_DIR) unless --dornd names one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
minutes=10
dornd=
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=${2:?}; shift 2 ;;
    --dornd) dornd=${2:?}; shift 2 ;;
    *) echo "usage: $0 [--minutes N] [--dornd PATH]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "soak: needs root for a network namespace" >&2; exit 1; }
command -v h2load >/dev/null || { echo "soak: needs h2load (nghttp2-client)" >&2; exit 1; }
if [ -z "$dornd" ]; then
  build=${BUILD_DIR:-$root/build-soak}
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORN_TESTS=OFF >/dev/null
  cmake --build "$build" --target dornd >/dev/null
  dornd=$build/dornd
fi

ns="dornd-soak$$"
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ulimit -n "$(ulimit -Hn)"

bash "$root/scripts/keystore.sh" "$work"
cd "$work"
ip netns exec "$ns" "$dornd" 2>"$work/dornd.log" &
pid=$!
for _ in $(seq 100); do grep -q "start grpc server" "$work/dornd.log" 2>/dev/null && break; sleep 0.1; done
echo "soak: dornd $(cd "$root" && git rev-parse --short HEAD 2>/dev/null || echo '?'), $minutes minutes" >&2
rc=0
ip netns exec "$ns" /usr/bin/python3 "$here/soak.py" "$pid" "$work/keystore" $((minutes * 60)) || rc=$?
kill -0 "$pid" 2>/dev/null || { echo "soak: dornd died" >&2; rc=1; }
echo "soak: $(grep -vc 'GetNetworkInterface' "$work/dornd.log") log lines besides the listing calls; last ones:" >&2
grep -v 'GetNetworkInterface' "$work/dornd.log" | tail -n 5 >&2
exit $rc
