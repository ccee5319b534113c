#!/usr/bin/env bash
# Installs the Debian packages of the benchmark suite (the peers, the load
# generators and the gRPC library of the comparison server) when missing.
set -euo pipefail
packages=(
  nginx haproxy wrk nghttp2-client curl util-linux iproute2 openssl python3 linux-perf
  cmake ninja-build pkg-config g++ libgrpc++-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "bench: installing ${missing[*]}" >&2
$SUDO apt-get update -qq
# The peers run only as the suite starts them, with their own configuration:
# a temporary policy-rc.d keeps the packages from starting system services
# (nginx on port 80) on the host.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
