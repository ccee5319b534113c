#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in the project's own Wine
# prefix (made on first use). CTest and gtest discovery use it as the
# cross-compiling emulator.
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-${DORN_WIN_CACHE:-$HOME/.cache/dorn-win}/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # Parallel test runs share the prefix: one of them makes it.
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 8
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i >/dev/null 2>&1 || true
    fi
  ) 8>"$WINEPREFIX.lock"
fi
exec wine "$@"
