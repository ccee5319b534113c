#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in the project's own Wine
# prefix (made on first use). CTest and gtest discovery use it as the
# cross-compiling emulator.
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-${DORN_WIN_CACHE:-$HOME/.cache/dorn-win}/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
exec wine "$@"
