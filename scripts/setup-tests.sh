#!/usr/bin/env bash
# Installs what the tests need beyond building and running (scripts/setup.sh):
# Debian packages, and the npm packages of the Node example client. Quiet and
# quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  libgtest-dev libgmock-dev libgrpc++-dev protobuf-compiler-grpc
  curl nghttp2-client openssl iproute2 python3 python3-h2
  # the example clients (Python) and the checks of their stubs
  python3-grpcio
  # the service unit (systemd-analyze), its sandbox check, the package
  systemd strace dpkg-dev lintian
)
# Node.js may come from elsewhere than Debian, with its own npm.
command -v npm >/dev/null || packages+=(nodejs npm)

scripts/install-missing.sh tests "${packages[@]}"

# The Node example's packages, as its lock file pins them.
node=examples/node
lock=$node/package-lock.json
installed=$node/node_modules/.package-lock.json
if [ -f "$lock" ] && { [ ! -f "$installed" ] || [ "$lock" -nt "$installed" ]; }; then
  echo "tests: installing the npm packages of $node" >&2
  npm ci --prefix "$node" --ignore-scripts --no-audit --no-fund >&2
fi
