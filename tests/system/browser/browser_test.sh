#!/usr/bin/env bash
# Headless Chromium against the daemon's proxy, inside a private network
# namespace: the page, its sub-resources, an event stream and a WebSocket
# through port 443 (HTTP/2) and port 3000 (HTTP/1.1).
#   browser_test.sh            through dornd ($DORND)
#   browser_test.sh --direct   straight to the test back-end, to check the harness
# Exit 77 (skipped) without root or when Chromium cannot be installed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"

[ "$(id -u)" -eq 0 ] || skip "browser: needs root for a private network namespace and the installs"

# Debian's own packages; installed here on demand so that the suite does not
# depend on a browser everywhere.
packages=(chromium fonts-dejavu-core openssl iproute2 python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "browser: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -qq -o DPkg::Lock::Timeout=120 --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
    apt-get update -qq -o DPkg::Lock::Timeout=120 >/dev/null 2>&1
    if ! apt-get install -y -qq -o DPkg::Lock::Timeout=120 --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
      skip "browser: could not install ${missing[*]} with apt-get"
    fi
  fi
fi
command -v chromium >/dev/null || skip "browser: no chromium after installing it"

ns_setup dornd-browser
in_ns true 2>/dev/null || skip "browser: cannot make a private network namespace"
# The driver stops the daemon, the back-end and the browser itself; the
# namespace goes on exit.
in_ns /usr/bin/python3 "$here/driver.py" "$@"
