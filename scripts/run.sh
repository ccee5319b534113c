#!/usr/bin/env bash
# Installs what building and running need, builds dornd as it would be
# deployed (Release, its libraries linked in, no tests), stamped with
# `git describe --always --dirty` and the build time, and starts it in the
# foreground from the run folder, with a development keystore (self-signed,
# localhost) made there when none exists. Binding port 443 needs root or
# CAP_NET_BIND_SERVICE; without it that route stays closed.
#   RUN_DIR    the run folder (run/ by default)
#   BUILD_DIR  the build folder (build-release/ by default)
# Relative folders are taken from the repository's top; absolute and nested
# ones work as well.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=$(realpath -m -- "${BUILD_DIR:-build-release}")
run=$(realpath -m -- "${RUN_DIR:-run}")
version=$(git describe --always --dirty 2>/dev/null || true)
BUILD_DIR=$build BUILD_TYPE=Release scripts/build.sh -DDORN_TESTS=OFF \
  -DDORN_BUILD_VERSION="$version" -DDORN_BUILD_TIME="$(date -u +%FT%TZ)"
scripts/keystore.sh "$run"
cd "$run"
exec "$build/dornd"
