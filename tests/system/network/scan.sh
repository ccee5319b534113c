#!/usr/bin/env bash
# ScanDevice end to end: the probe datagram, its one-second pause that
# holds up no other call, and the refusals of addresses that do not resolve.
source "$(dirname "$0")/lib.sh"

make_namespaces
start_recorder "$NS_P" peer 0.0.0.0:6960
start_recorder "$NS_D" local 127.0.0.1:6960
# One processor: a pause that blocked the I/O thread would stall every call.
start_daemon taskset -c 0

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# What one call costs without any pause (client start, connection): the
# time limits below sit on top of it, so a loaded machine does not fail them.
call_cost() {
  local start
  start=$(now_ms)
  call GetNICList cost >/dev/null
  echo $(($(now_ms) - start))
}
hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }

# target | payload | recorder | expected record
while IFS='|' read -r target payload recorder record; do
  start=$(now_ms)
  out=$(call ScanDevice "$target" "$payload")
  elapsed=$(($(now_ms) - start))
  expect_eq "ScanDevice $target answer" $'code=0\nresCode=C200\nmessages=SUCCESS' "$out"
  [ "$elapsed" -ge 1000 ] || fail "ScanDevice $target answered after ${elapsed} ms, before the one-second pause"
  expect_eq "ScanDevice $target datagram" "$record" "$(new_records "$recorder" "$(lines "$record")")"
  has_log_line "ScanDeviceRequest: $target" || fail "no log line for target $target"
  has_log_line "ScanDeviceRequest: $payload" || fail "no log line for payload $payload"
done <<EOF_CASES
10.77.0.2|hello|peer|10.77.0.2 6960 5 $(hex hello)
peerhost|by name: ü|peer|10.77.0.2 6960 11 $(hex 'by name: ü')
10.77.0.255|subnet broadcast|peer|10.77.0.255 6960 16 $(hex 'subnet broadcast')
255.255.255.255|limited broadcast|peer|255.255.255.255 6960 17 $(hex 'limited broadcast')
|empty target|local|127.0.0.1 6960 12 $(hex 'empty target')
0.0.0.0|any address|local|127.0.0.1 6960 11 $(hex 'any address')
10.77.0.2||peer|
EOF_CASES

# Pauses run side by side on the only I/O thread: four calls at once take
# about one second, where pauses that held the thread would take four.
cost=$(call_cost)
start=$(now_ms)
callers=()
for i in 1 2 3 4; do
  call ScanDevice 10.77.0.2 "side by side $i" >"$WORK/side.$i" &
  callers+=($!)
done
wait "${callers[@]}"
elapsed=$(($(now_ms) - start))
[ "$elapsed" -lt $((cost + 2500)) ] || fail "four concurrent probes took ${elapsed} ms (one call costs ${cost} ms)"
for i in 1 2 3 4; do
  expect_eq "concurrent probe $i" $'code=0\nresCode=C200\nmessages=SUCCESS' "$(cat "$WORK/side.$i")"
done
expect_eq "concurrent probe datagrams" 4 "$(new_records peer 4 | grep -c ' 6960 14 ')"

# Addresses that cannot be used: the failure is logged after the two request
# lines and ends the call at once with an error status; nothing is sent.
while IFS='|' read -r target code text; do
  cost=$(call_cost)
  start=$(now_ms)
  out=$(call ScanDevice "$target" payload)
  elapsed=$(($(now_ms) - start))
  expect_eq "ScanDevice $target refusal" "$(printf 'code=%s\nmessage=%s' "$code" "$text")" "$out"
  [ "$elapsed" -lt $((cost + 900)) ] || fail "refused ScanDevice $target waited ${elapsed} ms (one call costs ${cost} ms)"
  has_log_line "$text" || fail "failure of $target not logged"
done <<'EOF_CASES'
10.77.0.2:80|3|address 10.77.0.2:80:6960: too many colons in address
fd77::2|3|address fd77::2:6960: too many colons in address
[fd77::2]|14|lookup fd77::2: no suitable address found
EOF_CASES
out=$(call ScanDevice no-such-host.invalid payload)
case "$out" in
  $'code=14\nmessage=lookup no-such-host.invalid: '*) ;;
  *) fail "unresolvable name: $out" ;;
esac
expect_eq "datagrams of refused probes" "" "$(new_records peer)$(new_records local)"

# The daemon is still serving after the failures.
expect_eq "after failures" $'code=0\nresCode=C200\nmessages=SUCCESS' "$(call ScanDevice 10.77.0.2 again)"
finish
