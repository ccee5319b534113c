#!/usr/bin/env bash
# Installs the Debian packages of the benchmark suite (the peers, the load
# generators, the gRPC library of the comparison server and the plotting
# library of the picture) when missing.
set -euo pipefail
packages=(
  nginx haproxy wrk nghttp2-client curl util-linux iproute2 openssl python3 python3-matplotlib linux-perf
  cmake ninja-build pkg-config g++ libgrpc++-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
)
install="$(dirname "$0")/../scripts/install-missing.sh"
[ -n "$("$install" --list "${packages[@]}")" ] || exit 0
# The peers run only as the suite starts them, with their own configuration:
# while packages install, a temporary policy-rc.d keeps them from starting
# system services (nginx on port 80) on the host.
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
"$install" bench "${packages[@]}"
