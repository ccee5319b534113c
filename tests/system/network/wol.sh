#!/usr/bin/env bash
# SendWOL end to end: the magic packet once to 255.255.255.255:9 and three
# times to the named address and port, host names and IPv6 literals,
# ports outside 0..65535, and refused MAC texts.
source "$(dirname "$0")/lib.sh"

make_namespaces
start_recorder "$NS_P" peer 0.0.0.0:9 0.0.0.0:7 [::]:7
start_recorder "$NS_D" local 127.0.0.1:7
start_daemon

PACKET="ffffffffffff$(printf '001122334455%.0s' $(seq 16))"
BCAST="255.255.255.255 9 102 $PACKET"
# Three records, joined by a literal \n so that a case stays on one line.
three() { printf '%s\\n%s\\n%s' "$1 102 $PACKET" "$1 102 $PACKET" "$1 102 $PACKET"; }
OK=$'code=0\nresCode=C200\nmessages=SUCCESS'

# ipAddress | macAddress | port | records of the peer | records of the daemon ns
while IFS='|' read -r ip mac port peer local; do
  peer=${peer//\\n/$'\n'}
  local=${local//\\n/$'\n'}
  out=$(call SendWOL "$ip" "$mac" "$port")
  expect_eq "SendWOL $ip $mac $port answer" "$OK" "$out"
  expect_eq "SendWOL $ip $mac $port datagrams to the peer" "$peer" "$(new_records peer "$(lines "$peer")")"
  expect_eq "SendWOL $ip $mac $port datagrams to the local host" "$local" "$(new_records local "$(lines "$local")")"
  for field in "$ip" "$mac" "$port"; do
    has_log_line "SendWOL $field" || fail "no log line SendWOL $field"
  done
done <<EOF_CASES
10.77.0.2|00:11:22:33:44:55|7|$BCAST\n$(three '10.77.0.2 7')|
peerhost|00-11-22-33-44-55|7|$BCAST\n$(three '10.77.0.2 7')|
10.77.0.255|0011.2233.4455|7|$BCAST\n$(three '10.77.0.255 7')|
[fd77::2]|00:11:22:33:44:55|7|$BCAST\n$(three 'fd77::2 7')|
fd77::2|00:11:22:33:44:55|7|$BCAST|
10.77.0.2|00:11:22:33:44:55|70000|$BCAST|
10.77.0.2|00:11:22:33:44:55|-1|$BCAST|
|00:11:22:33:44:55|7|$BCAST|$(three '127.0.0.1 7')
EOF_CASES

# A MAC text that makes no packet: logged, nothing sent, and the call ends
# with INVALID_ARGUMENT rather than a success that did nothing.
while IFS='|' read -r mac refusal; do
  out=$(call SendWOL 10.77.0.2 "$mac" 7)
  expect_eq "SendWOL refused $mac" "$(printf 'code=3\nmessage=%s' "$refusal")" "$out"
  has_log_line "failed make magic packet: $refusal" || fail "refusal of '$mac' not logged"
done <<'EOF_CASES'
00-11-22:33:44:55|address 00-11-22:33:44:55: invalid MAC address
001122334455|address 001122334455: invalid MAC address
|invalid MAC address
00:11:22:33:44:55:66:77|invalid EUI-48 MAC address
EOF_CASES
expect_eq "datagrams of refused MAC texts" "" "$(new_records peer)$(new_records local)"
finish
