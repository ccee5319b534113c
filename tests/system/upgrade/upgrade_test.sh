#!/usr/bin/env bash
# WebSocket tunnels through dornd in a private network namespace: a real
# exchange on port 3000 (plain) and on port 443 (HTTP/1.1 over TLS), the
# refusals with their log lines, and each side closing first.
set -euo pipefail

PYTHON=/usr/bin/python3
HERE="$(cd "$(dirname "$0")" && pwd)"
PEER="$HERE/ws_peer.py"
. "$HERE/../lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "needs iproute2"
command -v openssl >/dev/null || skip "needs openssl"
[ -x "$PYTHON" ] || skip "needs $PYTHON"
[ -n "${DORND:-}" ] && [ -x "$DORND" ] || skip "DORND is not set to the built daemon"

ns_setup dornd-upgrade

# The keystore: one key pair for the daemon's listeners and the TLS
# back-end, which the daemon's back-end client trusts by default.
mkdir "$WORK/keystore"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$WORK/keystore/server.key" -out "$WORK/keystore/server.crt" \
  >/dev/null 2>&1 || fail "openssl could not make the keystore"
CA="$WORK/keystore/server.crt"

wait_for() {  # seconds command...
  local n=$(( $1 * 10 )); shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
has_line() { grep -qF -- "$2" "$1" 2>/dev/null; }
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
port_open() { in_ns "$PYTHON" -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null; }

EVENTS="$WORK/events"
: >"$EVENTS"
ip netns exec "$NS" "$PYTHON" "$PEER" backend "$WORK/keystore" "$EVENTS" 2>"$WORK/backend.log" &
PIDS+=($!)
cd "$WORK"
ip netns exec "$NS" "$DORND" 2>>"$WORK/dornd.log" &
PIDS+=($!)
wait_for 10 has_line "$WORK/dornd.log" "start grpc server" || fail "dornd did not start"
wait_for 10 port_open 33332 || fail "back-end not listening"
wait_for 10 port_open 443 || fail "dornd not listening on 443"

client() {  # port tls|plain scenario
  in_ns timeout 20 "$PYTHON" "$PEER" client "$1" "$2" "$3" "$CA" || fail "port $1: $3"
}

for route in "3000 plain" "443 tls"; do
  set -- $route
  port=$1 mode=$2
  : >"$EVENTS"
  : >"$WORK/dornd.log"

  # A whole exchange: frames both ways and the close handshake.
  client "$port" "$mode" echo
  wait_for 5 has_line "$EVENTS" "close-frame /echo" || fail "port $port: the back-end saw no close frame"

  # The client closes first: the back-end's connection ends right after.
  client "$port" "$mode" client-closes
  wait_for 5 has_line "$EVENTS" "peer-closed /client-closes" || fail "port $port: back-end side not closed after the client"

  # The back-end closes first: the client's connection ends right after
  # (the client waits for the end of the stream with a 5 s limit).
  client "$port" "$mode" backend-closes

  # Refusals: the back-end's wrong protocol, and the client's unprintable
  # one, which the back-end never sees.
  client "$port" "$mode" h2c
  client "$port" "$mode" bad-protocol
  wait_for 5 has_line "$WORK/dornd.log" 'http: proxy error: backend tried to switch protocol "h2c" when "websocket" was requested' ||
    fail "port $port: no refusal line for h2c"
  wait_for 5 has_line "$WORK/dornd.log" 'http: proxy error: client tried to switch to invalid protocol "web\tsocket"' ||
    fail "port $port: no refusal line for the tab"
  has_line "$EVENTS" "request /tab" && fail "port $port: the back-end saw the refused request"
  [ "$(count "$WORK/dornd.log" "http: proxy error")" -eq 2 ] || fail "port $port: proxy error lines:" "$(cat "$WORK/dornd.log")"
done

if [ "$FAILED" -ne 0 ]; then
  echo "--- dornd.log" >&2; cat "$WORK/dornd.log" >&2
  echo "--- events" >&2; cat "$EVENTS" >&2
  echo "--- backend.log" >&2; cat "$WORK/backend.log" >&2
fi
exit "$FAILED"
