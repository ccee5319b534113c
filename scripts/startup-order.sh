#!/usr/bin/env bash
# Measures which pages of dornd's code and constants start-up and the idle
# daemon touch, then connections accepted and closed on each port, then a
# few requests over each kind of route, and writes cmake/startup-order.ld,
# the linker script that puts those sections first in their segments in
# that order (the build for use links with it). A page touched pulls in
# its neighbours from the page cache, so the fewer pages the daemon's work
# is spread over, the less of its file it keeps resident. Run it again
# when the libraries or what start-up does change; a section it no longer
# finds stays where the linker puts it. Needs root or user namespaces (a
# private network namespace); the back-ends are Python's and OpenSSL's
# own servers, the clients curl and Python. BUILD_DIR: the build folder
# (build-order/ by default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install-missing.sh startup-order curl openssl python3 iproute2
build=$(realpath -m -- "${BUILD_DIR:-build-order}")
BUILD_DIR=$build BUILD_TYPE=Release scripts/build.sh -DDORN_TESTS=OFF -DDORN_LINK_MAP=ON
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/touched.so" scripts/startup-order/touched.c
scripts/keystore.sh "$work/run" >/dev/null
# A copy of its own: its pages leave the page cache without touching the
# build's.
cp "$build/dornd" "$work/dornd"
: >"$work/empty.cnf"
cat >"$work/measure.sh" <<'INNER'
set -eu
work=$1 conf=$2 n=$3
ip link set lo up
cd "$work/run"
# The back-ends of a plain and two TLS routes (1 KiB and 1 MiB files) and
# of the upgrade route.
head -c 1024 /dev/zero >1k
head -c 1048576 /dev/zero >1m
python3 -m http.server --bind 127.0.0.1 33332 >/dev/null 2>&1 &
backends=$!
for port in 33331 33333; do
  openssl s_server -quiet -WWW -accept 127.0.0.1:$port -cert keystore/server.crt -key keystore/server.key \
    >/dev/null 2>&1 </dev/null &
  backends="$backends $!"
done
python3 "$work/peers.py" serve 33334 &
backends="$backends $!"
OPENSSL_CONF=$conf LD_PRELOAD=$work/touched.so "$work/dornd" >"$work/log.$n" 2>&1 &
daemon=$!
sleep 3
python3 "$work/order.py" pages "$daemon" "$work/dornd" >"$work/start.$n"
# Connections accepted and closed at once, as a check that the ports are
# open makes them.
for port in 3443 3000 443 3333 3334 33330; do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || true
done
sleep 1
python3 "$work/order.py" pages "$daemon" "$work/dornd" >"$work/probe.$n"
for i in 1 2; do
  # Two requests on one connection each: the wait between them too.
  curl -s -o /dev/null -o /dev/null http://127.0.0.1:3000/1k http://127.0.0.1:3000/1m || true
  for port in 3443 443; do
    curl -s -k -o /dev/null -o /dev/null --http1.1 https://127.0.0.1:$port/1k https://127.0.0.1:$port/1m || true
    curl -s -k -o /dev/null -o /dev/null --http2 https://127.0.0.1:$port/1k https://127.0.0.1:$port/1m || true
  done
  printf '\0\0\0\0\0' | curl -s -o /dev/null --http2-prior-knowledge -H 'content-type: application/grpc' \
    -H 'te: trailers' --data-binary @- http://127.0.0.1:33330/com.mavo.zq.dorn.Device/GetNICList || true
  python3 "$work/peers.py" run 3333 || true
  python3 "$work/peers.py" hold 3000 50 || true
done
sleep 2
python3 "$work/order.py" pages "$daemon" "$work/dornd" >"$work/load.$n"
kill "$daemon" $backends
wait "$daemon" 2>/dev/null || true
INNER
cp scripts/startup-order/order.py scripts/startup-order/peers.py "$work/"
# With the machine's OpenSSL configuration and with none (as the benchmarks
# run it).
n=0
system_conf=$(openssl version -d | sed -E 's/^OPENSSLDIR: "(.*)"$/\1/')/openssl.cnf
for conf in "${OPENSSL_CONF:-$system_conf}" "$work/empty.cnf"; do
  n=$((n + 1))
  if [ "$(id -u)" -eq 0 ]; then
    unshare -n bash "$work/measure.sh" "$work" "$conf" $n
  else
    unshare -r -n bash "$work/measure.sh" "$work" "$conf" $n
  fi
  grep -q . "$work/start.$n" || { echo "startup-order: no pages measured (log: $(cat "$work/log.$n"))" >&2; exit 1; }
done
python3 scripts/startup-order/order.py script "$build/dornd.map" "$work/dornd" \
  --start-up "$work"/start.* --accepted "$work"/probe.* --requests "$work"/load.* >cmake/startup-order.ld
echo "startup-order: wrote cmake/startup-order.ld" >&2
