#!/usr/bin/env bash
# Side-by-side benchmarks of dornd against nginx, HAProxy and a gRPC C++
# callback server, in a private network namespace. One command:
#   bench/run.sh            full run (minutes; not part of CI)
#   bench/run.sh --quick    a few seconds per row, proves the suite works
# Further options go to bench.py (see bench/bench.py --help). The Markdown
# table goes to standard output and to bench/results/latest.md (or
# latest-quick.md for --quick).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
cd "$root"

"$here/packages.sh"

build=${BUILD_DIR:-build-bench}
dornd=
# Which daemon the figures belong to: others may be editing the tree.
DORN_BENCH_REVISION=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- src CMakeLists.txt 2>/dev/null || DORN_BENCH_REVISION+=" with uncommitted changes"
export DORN_BENCH_REVISION
mkdir -p "$build"
echo "bench: building dornd (Release) in $build" >&2
if BUILD_DIR=$build BUILD_TYPE=Release scripts/build.sh -DDORN_TESTS=OFF >"$build/bench-build.log" 2>&1; then
  dornd=$root/$build/dornd
else
  grep -m5 -E 'error|FAILED' "$build/bench-build.log" >&2 || true
  echo "bench: dornd did not build (see $build/bench-build.log); its rows are n/a" >&2
fi
echo "bench: building the benchmark tools in $build/tools" >&2
cmake -S bench/tools -B "$build/tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/tools" >/dev/null

out=bench/results/latest.md
for arg in "$@"; do [ "$arg" = --quick ] && out=bench/results/latest-quick.md; done

# A fresh network namespace holds nothing but loopback: fixed ports collide
# with nothing, and no byte of the load can leave the machine.
if [ "$(id -u)" -eq 0 ]; then ns=(unshare -n); else ns=(unshare -r -n); fi
exec "${ns[@]}" python3 "$here/bench.py" --tools "$root/$build/tools" ${dornd:+--dornd "$dornd"} --out "$out" "$@"
