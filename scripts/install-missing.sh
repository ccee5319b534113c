#!/usr/bin/env bash
# install-missing.sh LABEL PACKAGE...: installs the Debian packages of the
# list that are not installed yet, showing apt's progress. Quiet and quick
# when all are there.
# install-missing.sh --list PACKAGE...: only prints the missing ones.
set -euo pipefail
label=$1
shift
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "$label" = --list ]; then
  [ ${#missing[@]} -eq 0 ] || echo "${missing[*]}"
  exit 0
fi
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "$label: installing ${missing[*]}" >&2
# Tests that install what they need may run at the same time: wait for the
# package database rather than fail on its lock.
apt=(-o DPkg::Lock::Timeout=300)
$SUDO apt-get "${apt[@]}" update -q >&2
DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >&2
echo "$label: installed ${missing[*]}" >&2
