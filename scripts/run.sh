#!/usr/bin/env bash
# Installs what is missing, builds, and starts dornd in the foreground from
# the run folder (run/ by default), with a development keystore.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DDORN_TESTS=OFF
run=${RUN_DIR:-run}
scripts/keystore.sh "$run"
cd "$run"
exec "../${BUILD_DIR:-build}/dornd"
