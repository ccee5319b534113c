#!/usr/bin/env bash
# Installs the Debian packages that building and testing dornd needs.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev zlib1g-dev libfmt-dev
  libprotobuf-dev protobuf-compiler
  # tests only
  libgtest-dev libgmock-dev libgrpc++-dev protobuf-compiler-grpc
  curl nghttp2-client openssl iproute2 python3 python3-h2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "setup: installing ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
