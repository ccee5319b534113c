#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then runs the
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer (leaks
# included), and the concurrency-heavy tests under ThreadSanitizer.
#
# Arguments go to the first (plain) ctest run only. DORN_SANITIZERS=0
# skips the sanitizer runs; DORN_SANITIZERS=asan or =tsan runs just one.
# Build folders: $BUILD_DIR (build), build-asan, build-tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DDORN_TESTS=ON
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" "$@"

which=${DORN_SANITIZERS:-all}
[ "$which" = 0 ] && exit 0
jobs=$(nproc)
elapsed() { echo "test.sh: $1 took $(( $(date +%s) - $2 )) s" >&2; }

# A sanitizer report fails the test that shows it: the program stops at
# the first report with a non-zero status.
if [ "$which" = all ] || [ "$which" = asan ]; then
  start=$(date +%s)
  BUILD_DIR=build-asan scripts/build.sh -DDORN_TESTS=ON -DDORN_SANITIZE=address,undefined
  elapsed "ASan+UBSan build" "$start"
  start=$(date +%s)
  # The browser test drives a real browser for minutes; its daemon paths
  # are the ones the component and fault tests cover under ASan already.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_odr_violation=0:strict_init_order=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE 'browser'
  elapsed "ASan+UBSan run" "$start"
fi

if [ "$which" = all ] || [ "$which" = tsan ]; then
  # Pools, HTTP/2 streams, tunnels, the logger and the RPC server's calls:
  # the code where threads of the one io_context meet.
  targets=(unit_log unit_http2_session component_forward component_forward_http1 component_http2
           component_upgrade component_rpc component_faults)
  start=$(date +%s)
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DDORN_TESTS=ON \
    -DDORN_SANITIZE=thread >/dev/null
  present=()
  for t in "${targets[@]}"; do
    ninja -C build-tsan -t query "$t" >/dev/null 2>&1 && present+=("$t")
  done
  cmake --build build-tsan --target dornd "${present[@]}"
  elapsed "TSan build" "$start"
  start=$(date +%s)
  # Only the programs built above have discovered tests; the rest show up
  # as *_NOT_BUILT and the script tests need programs not built here.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L 'unit|component' -E '_NOT_BUILT$'
  elapsed "TSan run" "$start"
fi
