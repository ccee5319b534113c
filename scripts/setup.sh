#!/usr/bin/env bash
# Installs the Debian packages that building and running dornd need (the
# test command adds its own, scripts/setup-tests.sh). Quiet and quick when
# everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev zlib1g-dev libfmt-dev
  libprotobuf-dev protobuf-compiler
  # the development keystore (scripts/keystore.sh)
  openssl
)

exec "$(dirname "$0")/install-missing.sh" setup "${packages[@]}"
