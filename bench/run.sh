#!/usr/bin/env bash
# Side-by-side benchmarks of dornd against nginx, HAProxy and a gRPC C++
# callback server, in a private network namespace. `bench/run.sh --help`
# lists the options.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
cd "$root"

# Debian's interpreter, which python3-matplotlib installs into; a python3
# earlier on PATH (a version manager's) may not see it.
py=/usr/bin/python3
[ -x "$py" ] || py=python3

usage() {
  cat <<'EOF'
usage: bench/run.sh [--rev COMMIT] [bench.py options]

Installs what is missing (bench/packages.sh), builds dornd (Release, without
tests) and the helpers of bench/tools into build-bench/ (BUILD_DIR to
change), and runs bench.py in a fresh network namespace. The Markdown report
goes to standard output and to bench/results/latest.md, the picture of the
checks beside it as latest.png (latest-quick.md and .png for --quick).

  --rev COMMIT   build dornd from a clean export of COMMIT instead of the
                 working tree; the report names the revision either way
  -h, --help     this text, and bench.py's options below

Often used: --quick (a few seconds per row), --rows h1-1k,h2,memory,
--profile ROW (one run of a row against dornd under perf), --keep.

EOF
  "$py" "$here/bench.py" --help 2>/dev/null | sed '1,/^options:/d' || true
}

rev=
args=()
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --rev) rev=${2:?--rev needs a commit}; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
export DORN_BENCH_COMMAND="bench/run.sh${rev:+ --rev $rev}${args[*]+ ${args[*]}}"
set -- ${args[@]+"${args[@]}"}

"$here/packages.sh"

build=${BUILD_DIR:-build-bench}
case $build in /*) ;; *) build=$root/$build ;; esac
dornd=
mkdir -p "$build"
src=$root
dornd_build=$build
if [ -n "$rev" ]; then
  # A clean export of one commit, so the figures belong to exactly that daemon.
  sha=$(git rev-parse --short "$rev^{commit}")
  src=$build/rev-$sha/src
  dornd_build=$build/rev-$sha/build
  if [ ! -e "$src/CMakeLists.txt" ]; then
    mkdir -p "$src"
    git archive "$sha" | tar -x -C "$src"
  fi
  DORN_BENCH_REVISION=$sha
else
  # Which daemon the figures belong to: the last commit that changed what it
  # is built from (commits to the bench alone leave it the same daemon), and
  # whether others are editing those files.
  daemon=(src CMakeLists.txt cmake scripts/build.sh)
  DORN_BENCH_REVISION=$(git log -1 --format=%h HEAD -- "${daemon[@]}" 2>/dev/null || true)
  DORN_BENCH_REVISION=${DORN_BENCH_REVISION:-unknown}
  git diff --quiet HEAD -- "${daemon[@]}" 2>/dev/null || DORN_BENCH_REVISION+=" with uncommitted changes"
fi
export DORN_BENCH_REVISION
# Release without tests, as the README's run command builds it (which makes
# that build link its libraries in statically).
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
exec "${ns[@]}" "$py" "$here/bench.py" --tools "$build/tools" ${dornd:+--dornd "$dornd"} --out "$out" "$@"
