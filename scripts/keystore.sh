#!/usr/bin/env bash
# Makes a development keystore (self-signed, CN and SAN localhost) in the
# given run folder when it has none.
set -euo pipefail
dir=${1:?run folder}
mkdir -p "$dir/keystore"
[ -s "$dir/keystore/server.crt" ] && [ -s "$dir/keystore/server.key" ] && exit 0
openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$dir/keystore/server.key" -out "$dir/keystore/server.crt" 2>/dev/null
