#!/usr/bin/env bash
# dornd.exe under Wine in place of the Linux dornd, for the system test
# scripts (DORND=<this script>); test.sh runs them so.
#
# Wine's sockets belong to its wineserver, so every network namespace gets
# a Wine prefix of its own, and with it a server started inside that
# namespace: a copy of the prepared prefix, hard-linked except for the
# registry files the server rewrites. test.sh removes the copies.
# DORND_EXE runs another Windows program there instead (winepath, say).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache=${DORN_WIN_CACHE:-$HOME/.cache/dorn-win}
base=$cache/wine-netns
[ -f "$base/system.reg" ] || { echo "dornd-wine: no prepared Wine prefix in $base; run test.sh" >&2; exit 2; }

prefix=$cache/wine-ns/$(stat -L -c %i /proc/self/ns/net)
if [ ! -d "$prefix" ]; then
  mkdir -p "$cache/wine-ns"
  tmp=$(mktemp -d "$cache/wine-ns/.new-XXXXXX")
  cp -al "$base/." "$tmp/"
  for reg in "$base"/*.reg; do
    rm -f "$tmp/${reg##*/}"
    cp "$reg" "$tmp/"
  done
  # A second instance in the same namespace may have made it meanwhile.
  mv -T "$tmp" "$prefix" 2>/dev/null || rm -rf "$tmp"
fi
export WINEPREFIX=$prefix
exec "$here/wine-run.sh" "${DORND_EXE:-$root/build-win/dornd.exe}" "$@"
