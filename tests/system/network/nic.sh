#!/usr/bin/env bash
# GetNICList end to end over interfaces the test makes in the daemon's
# namespace: the name filter (case-sensitive), JSON escaping of names,
# several addresses in order with IPv6 skipped, an interface without a
# hardware address, interfaces that are down; then a host whose only IPv4
# addresses sit on filtered interfaces, which answers null.
source "$(dirname "$0")/lib.sh"

make_namespaces
D=(ip -n "$NS_D")
tap() { # tap NAME MAC ADDR...
  local name=$1 mac=$2
  shift 2
  "${D[@]}" tuntap add dev "$name" mode tap
  "${D[@]}" link set dev "$name" address "$mac"
  local a
  for a in "$@"; do "${D[@]}" addr add "$a" dev "$name"; done
}
tap myLoopback0 02:00:00:00:01:00 10.1.0.1/24
tap vEthernet1 02:00:00:00:01:01 10.1.1.1/24
tap LAN-vEthernet2 02:00:00:00:01:02 10.1.2.1/24
tap loopback1 02:00:00:00:01:03 10.1.3.1/24
tap vethernet2 02:00:00:00:01:04 10.1.4.1/24
"${D[@]}" link set vethernet2 up
tap 'x&<y>"\' 02:00:00:00:01:05 10.1.5.1/24
tap multi0 02:00:00:00:01:06 10.2.0.1/24 fd00:2::1/64
# An address with a label of its own still belongs to its interface.
"${D[@]}" addr add 10.3.0.1/16 dev multi0 label multi0:1
"${D[@]}" tuntap add dev nomac0 mode tun
"${D[@]}" addr add 10.4.0.1/24 dev nomac0
start_daemon

rec() { printf '{"name":"%s","ipAddress":"%s","macAddress":"%s"}' "$1" "$2" "$3"; }
expected="[$(rec lo 127.0.0.1 00:00:00:00:00:00),$(rec vD 10.77.0.1 02:77:00:00:00:01)"
expected+=",$(rec loopback1 10.1.3.1 02:00:00:00:01:03),$(rec vethernet2 10.1.4.1 02:00:00:00:01:04)"
expected+=",$(rec 'x\u0026\u003cy\u003e\"\\' 10.1.5.1 02:00:00:00:01:05)"
expected+=",$(rec multi0 10.2.0.1 02:00:00:00:01:06),$(rec multi0 10.3.0.1 02:00:00:00:01:06)"
expected+=",$(rec nomac0 10.4.0.1 '')]"

for command in list ''; do
  expect_eq "GetNICList '$command'" "$(printf 'code=0\nresCode=C200\nmessages=%s' "$expected")" \
    "$(call GetNICList "$command")"
  has_log_line "GetNetworkInterface $command" || fail "no log line for command '$command'"
done

# Several listings at once each get their own whole answer.
callers=()
for i in 1 2 3 4; do
  call GetNICList "concurrent $i" >"$WORK/concurrent.$i" &
  callers+=($!)
done
wait "${callers[@]}"
for i in 1 2 3 4; do
  expect_eq "concurrent listing $i" "$(printf 'code=0\nresCode=C200\nmessages=%s' "$expected")" \
    "$(cat "$WORK/concurrent.$i")"
done

# Leave IPv4 only on filtered names: loopback gone, the veth renamed, so
# the client calls in from the peer.
for name in loopback1 vethernet2 'x&<y>"\' multi0 nomac0; do "${D[@]}" link del "$name"; done
"${D[@]}" addr flush dev lo
"${D[@]}" link set vD down
"${D[@]}" link set vD name vEthernet0
"${D[@]}" link set vEthernet0 up
out=""
for i in $(seq 50); do
  out=$(in_p "$DEVICE_CALL" 10.77.0.1:33330 GetNICList none </dev/null) && break
  sleep 0.1
done
expect_eq "listing of filtered interfaces only" $'code=0\nresCode=C200\nmessages=null' "$out"
expect_eq "standard output" "" "$(cat "$WORK/dornd.out")"
finish
