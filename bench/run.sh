#!/usr/bin/env bash
# Side-by-side benchmarks of dornd against nginx, HAProxy and a gRPC C++
# callback server, in a private network namespace. One command:
#   bench/run.sh            full run (minutes; not part of CI)
#   bench/run.sh --quick    a few seconds per row, proves the suite works
#   bench/run.sh --rev REV  builds dornd from commit REV (a clean export of
#                           it) instead of the working tree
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
rev=
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --rev) rev=${2:?--rev needs a commit}; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- ${args[@]+"${args[@]}"}

mkdir -p "$build"
src=$root
dornd_build=$root/$build
if [ -n "$rev" ]; then
  # A clean export of one commit, so the figures belong to exactly that daemon.
  sha=$(git rev-parse --short "$rev^{commit}")
  src=$root/$build/rev-$sha/src
  dornd_build=$root/$build/rev-$sha/build
  if [ ! -e "$src/CMakeLists.txt" ]; then
    mkdir -p "$src"
    git archive "$sha" | tar -x -C "$src"
  fi
  DORN_BENCH_REVISION=$sha
else
  # Which daemon the figures belong to: others may be editing the tree.
  DORN_BENCH_REVISION=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  git diff --quiet HEAD -- src CMakeLists.txt 2>/dev/null || DORN_BENCH_REVISION+=" with uncommitted changes"
fi
export DORN_BENCH_REVISION
echo "bench: building dornd (Release, $DORN_BENCH_REVISION) in $dornd_build" >&2
if BUILD_DIR=$dornd_build BUILD_TYPE=Release "$src/scripts/build.sh" -DDORN_TESTS=OFF >"$build/bench-build.log" 2>&1; then
  dornd=$dornd_build/dornd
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
