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

exec "$(dirname "$0")/install-missing.sh" setup "${packages[@]}"
