#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each briefly,
# starting from its committed seed corpus. Not part of CI.
#   fuzz/run.sh [--seconds N] [target...]     (default 60 s each, all targets)
# Findings (crash-*, timeout-*, leak-*) land in $OUT/<target>/ (default
# build-fuzz/findings); new corpus entries stay there too, not in corpus/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=60
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=${2:?}; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(http1_head backend_answer chunk_line body_decoder grpc_wire rpc_session proxy_h2_session mac_text json keystore)

build=${BUILD_DIR:-$root/build-fuzz}
out=${OUT:-$build/findings}
cxx=${CXX:-clang++-14}
CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORN_TESTS=OFF -DDORN_FUZZ=ON \
  -DDORN_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
printf '| target | seconds | runs | exec/s | corpus | coverage | findings |\n|---|---|---|---|---|---|---|\n'
for t in "${targets[@]}"; do
  dir=$out/$t
  mkdir -p "$dir/corpus"
  cp -n "$here/corpus/$t/"* "$dir/corpus/" 2>/dev/null || true
  log=$dir/run.log
  set +e
  (cd "$dir" && "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
     -print_final_stats=1 corpus >"$log" 2>&1)
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  files=$(ls "$dir/corpus" | wc -l)
  found=$(ls "$dir" | grep -cE '^(crash|timeout|leak|oom)-' || true)
  [ "$rc" -eq 0 ] && [ "$found" -eq 0 ] || status=1
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$t" "$seconds" "${runs:-?}" "${speed:-?}" "$files" "${cov:-?}" \
    "$([ "$found" -eq 0 ] && [ "$rc" -eq 0 ] && echo none || echo "rc $rc, $found file(s) in $dir, see run.log")"
done
exit $status
