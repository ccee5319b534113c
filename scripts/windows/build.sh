#!/usr/bin/env bash
# Cross-builds dornd.exe for Windows x86-64 into build-win/ (or $BUILD_DIR)
# with MinGW-w64, after building the dependencies when they are missing.
# Extra arguments go to CMake, e.g. -DDORN_TESTS=ON for the unit tests that
# touch no platform code (they run under Wine, see test.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache=${DORN_WIN_CACHE:-$HOME/.cache/dorn-win}
build=${BUILD_DIR:-$root/build-win}

"$here/build-deps.sh"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DDORN_WIN_PREFIX="$cache/x86_64-w64-mingw32" \
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} -DDORN_TESTS=OFF "$@" >/dev/null
cmake --build "$build"
echo "built $build/dornd.exe" >&2
