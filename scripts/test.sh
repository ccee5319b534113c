#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then runs the
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer (leaks
# included), built without the memory caches so that the sanitizer sees
# every buffer's real lifetime, and the concurrency-heavy tests under
# ThreadSanitizer.
#
# Arguments go to the first (plain) ctest run only. DORN_SANITIZERS=0
# skips the sanitizer runs; DORN_SANITIZERS=asan or =tsan runs just one.
# Build folders: $BUILD_DIR (build), $ASAN_BUILD_DIR (build-asan),
# $TSAN_BUILD_DIR (build-tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/setup-tests.sh
scripts/build.sh -DDORN_TESTS=ON
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" "$@"

which=${DORN_SANITIZERS:-all}
[ "$which" = 0 ] && exit 0
jobs=$(nproc)
asan_dir=${ASAN_BUILD_DIR:-build-asan}
tsan_dir=${TSAN_BUILD_DIR:-build-tsan}
elapsed() { echo "test.sh: $1 took $(( $(date +%s) - $2 )) s" >&2; }

# Reports go to files, printed after the run: several tests capture
# standard error (the log) and would hide a report written there.
reports_clean() {  # folder
  local found=0 f
  for f in "$1"/report.*; do
    [ -e "$f" ] || continue
    found=1
    echo "=== sanitizer report $f" >&2
    cat "$f" >&2
  done
  return $found
}

# A sanitizer report fails the test that shows it: the program stops at
# the first report with a non-zero status.
if [ "$which" = all ] || [ "$which" = asan ]; then
  start=$(date +%s)
  # Without the caches: a buffer used after its user gave it back is a use
  # after free here, not a read of a kept block. The tests of the caches
  # themselves run in the other two builds.
  BUILD_DIR=$asan_dir scripts/build.sh -DDORN_TESTS=ON -DDORN_SANITIZE=address,undefined -DDORN_MEMORY_CACHES=OFF
  elapsed "ASan+UBSan build" "$start"
  start=$(date +%s)
  reports=$PWD/$asan_dir/sanitizer
  rm -rf "$reports" && mkdir -p "$reports"
  # The accept-retry test uses up every descriptor, and the sanitizer
  # runtime needs some of its own (its memory checks use a pipe): it would
  # report an invalid vptr that is not there.
  rc=0
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_odr_violation=0:strict_init_order=1:log_path=$reports/report:log_exe_name=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/report \
    ctest --test-dir "$asan_dir" --output-on-failure -j "$jobs" \
      -E 'TemporaryAcceptFailuresAreRetriedWithGrowingWaits' || rc=1
  reports_clean "$reports" || rc=1
  elapsed "ASan+UBSan run" "$start"
  [ $rc -eq 0 ] || exit 1
fi

if [ "$which" = all ] || [ "$which" = tsan ]; then
  # Pools, HTTP/2 streams, tunnels, the logger, the RPC server's calls and
  # the release of kept memory: the code where threads meet, within one
  # context or across the contexts of a group.
  targets=(unit_log unit_http2 component_reverseProxy_forwarder component_reverseProxy_http1_e2e
           component_reverseProxy_http1 component_reverseProxy_http2 component_reverseProxy_upgrade
           component_rpc component_grpc component_net component_memory_release)
  start=$(date +%s)
  cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DDORN_TESTS=ON \
    -DDORN_SANITIZE=thread >/dev/null
  # A name that no longer exists would drop its tests from this run unseen.
  for t in "${targets[@]}"; do
    ninja -C "$tsan_dir" -t query "$t" >/dev/null 2>&1 || { echo "test.sh: no test program $t to run under TSan" >&2; exit 1; }
  done
  cmake --build "$tsan_dir" --target dornd "${targets[@]}"
  elapsed "TSan build" "$start"
  start=$(date +%s)
  reports=$PWD/$tsan_dir/sanitizer
  rm -rf "$reports" && mkdir -p "$reports"
  # The gRPC C++ client of the RPC tests and its Abseil are not built with
  # TSan: their threads and locks are invisible to it, also where the
  # client's header code (namespace grpc, anchored so that the daemon's
  # dorn::grpc stays checked) reads what they wrote. Asio frees a
  # shared executor after a release decrement and an acquire fence, and
  # g++'s TSan does not model fences (-Wtsan).
  printf '%s\n' 'race:libabsl_*' 'race:libgrpc*' 'race:libgpr*' 'race:absl::*' 'race:grpc_core::*' 'race:^grpc::' \
    'called_from_lib:libgrpc.so*' 'called_from_lib:libgrpc++.so*' 'called_from_lib:libgpr.so*' \
    'deadlock:libabsl_*' 'mutex:libabsl_*' 'race:boost::asio::execution::detail::shared_target_executor' \
    >"$reports/tsan.supp"
  # Only the programs built above have discovered tests; the rest show up
  # as *_NOT_BUILT. Of the script tests the fault test runs: the daemon
  # itself under floods, resets and 10,000 connections.
  rc=0
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$reports/report:suppressions=$reports/tsan.supp \
    ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" -L 'unit|component|faults' -E '_NOT_BUILT$' || rc=1
  reports_clean "$reports" || rc=1
  elapsed "TSan run" "$start"
  [ $rc -eq 0 ] || exit 1
fi
