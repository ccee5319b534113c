#!/usr/bin/env bash
# Builds the Debian package of dornd as it would be deployed (the binary of
# scripts/run.sh: Release, its libraries linked in, stamped), into
# build-release/package/ (or $BUILD_DIR/package/):
#   dornd_<version>_amd64.deb   version 0.0.<commits>+g<commit>
# Install it with `apt install ./build-release/package/dornd_*.deb`; see the
# README's operator section for what it sets up.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# dpkg-shlibdeps works out the package's library dependencies.
scripts/install-missing.sh package dpkg-dev
build=$(realpath -m -- "${BUILD_DIR:-build-release}")
describe=$(git describe --always --dirty 2>/dev/null || true)
commits=$(git rev-list --count HEAD 2>/dev/null || echo 0)
commit=$(git rev-parse --short HEAD 2>/dev/null || true)
BUILD_DIR=$build BUILD_TYPE=Release scripts/build.sh -DDORN_TESTS=OFF \
  -DDORN_BUILD_VERSION="$describe" -DDORN_BUILD_TIME="$(date -u +%FT%TZ)" \
  -DDORN_PACKAGE_VERSION="0.0.$commits${commit:++g$commit}"
(cd "$build" && cpack -G DEB)
