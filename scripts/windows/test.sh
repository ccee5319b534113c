#!/usr/bin/env bash
# Tests the Windows build under Wine; a separate command, not part of the
# Linux CI:
#   1. builds dornd.exe and the unit tests for Windows (build.sh) and runs the
#      unit tests under Wine;
#   2. runs dornd.exe under Wine inside a private network namespace joined by
#      a veth pair to a peer namespace, and checks its four start-up lines,
#      GetNICList (Wine's adapters), SendWOL and ScanDevice (datagrams
#      recorded in the peer namespace), one HTTP/1.1 and two TLS requests
#      (HTTP/1.1 and HTTP/2) proxied to stand-in back-ends, that a second
#      instance fails on the taken RPC port, and that it serves without a
#      standard error, with back-end trust files given as relative Windows
#      paths; and the boot task of docs/windows.md as far as Wine runs it
#      (registered from its XML file, its action started, the program
#      stopped with taskkill). It prints the program's size, start-up time
#      and idle memory;
#   3. runs the start-up, Device call and fault system tests of the Linux
#      build against dornd.exe under Wine (dornd-wine.sh as their DORND).
# The namespace run needs root (exit 77 without it). Nothing leaves the
# namespaces.
#
# Environment: DEVICE_CALL (the gRPC test client of a Linux build; built
# into build-win-host/ when unset), DORN_WIN_CACHE, BUILD_DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache=${DORN_WIN_CACHE:-$HOME/.cache/dorn-win}
build=${BUILD_DIR:-$root/build-win}
wine_run=$here/wine-run.sh

"$here/build.sh" -DDORN_TESTS=ON
echo "== unit tests under Wine" >&2
ctest --test-dir "$build" -L unit -j "$(nproc)" --output-on-failure

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the end-to-end run needs root for network namespaces" >&2
  exit 77
fi

DEVICE_CALL=${DEVICE_CALL:-}
if [ -z "$DEVICE_CALL" ]; then
  echo "== building the gRPC test client for the build host" >&2
  "$root/scripts/setup.sh"
  "$root/scripts/setup-tests.sh"
  cmake -S "$root" -B "$root/build-win-host" -G Ninja -DDORN_TESTS=ON >/dev/null
  cmake --build "$root/build-win-host" --target device_call >/dev/null
  DEVICE_CALL=$root/build-win-host/tests/tools/device_call
fi
recorder=$root/tests/system/network/recorder.py
exe=$build/dornd.exe

# The namespace run has a Wine prefix of its own: Wine's sockets belong to
# its wineserver, so that server must start inside the daemon's namespace,
# and a server already running for the prefix would be reused.
export WINEPREFIX=$cache/wine-netns
mkdir -p "$cache"
exec 9>"$cache/wine-netns.run.lock"
flock 9
wineserver -k 2>/dev/null || true
# Made (once) outside the namespaces, then ended: its server must start anew
# inside the daemon's namespace.
"$wine_run" cmd /c exit
wineserver -k 2>/dev/null || true

TAG=$$
NS_D=dornw-$TAG
NS_P=dornwp-$TAG
WORK=$(mktemp -d)
PIDS=()
FAILED=0

# The per-namespace prefixes that dornd-wine.sh makes, with their servers.
drop_namespace_prefixes() {
  local p
  for p in "$cache"/wine-ns/*; do
    [ -d "$p" ] || continue
    WINEPREFIX=$p wineserver -k 2>/dev/null || true
    rm -rf "$p"
  done
}

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  drop_namespace_prefixes
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$NS_D" 2>/dev/null || true
  ip netns del "$NS_P" 2>/dev/null || true
  rm -rf "/etc/netns/$NS_D" "$WORK"
}
trap cleanup EXIT

in_d() { ip netns exec "$NS_D" "$@"; }
fail() {
  echo "FAIL: $1" >&2
  [ $# -lt 3 ] || printf '  expected: %s\n  actual:   %s\n' "$2" "$3" >&2
  FAILED=1
}
expect_eq() { [ "$2" = "$3" ] || fail "$1" "$2" "$3"; }

ip netns add "$NS_D"
ip netns add "$NS_P"
ip -n "$NS_D" link set lo up
ip -n "$NS_P" link set lo up
ip -n "$NS_D" link add vD address 02:77:00:00:00:01 type veth peer name vP netns "$NS_P"
ip -n "$NS_D" addr add 10.77.0.1/24 dev vD
ip -n "$NS_D" addr add fd77::1/64 dev vD nodad
ip -n "$NS_P" addr add 10.77.0.2/24 dev vP
ip -n "$NS_D" link set vD up
ip -n "$NS_P" link set vP up
# The limited broadcast needs a way out; it leads only into the peer ns.
ip -n "$NS_D" route add default dev vD
# Names resolve from the daemon namespace's own files (ip netns exec mounts
# them over /etc); the resolver's server is that namespace's loopback.
mkdir -p "/etc/netns/$NS_D"
printf '127.0.0.1 localhost\n::1 localhost\n10.77.0.2 peerhost\n' >"/etc/netns/$NS_D/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$NS_D/resolv.conf"

run=$WORK/run
"$root/scripts/keystore.sh" "$run"
ip netns exec "$NS_P" python3 "$recorder" "$WORK/peer" "$WORK/peer.ready" 0.0.0.0:9 0.0.0.0:7 0.0.0.0:6960 &
PIDS+=($!)
ip netns exec "$NS_D" python3 "$root/tests/system/backend.py" "$run/keystore/server.crt" "$run/keystore/server.key" "$WORK/backend.ready" &
PIDS+=($!)
for _ in $(seq 100); do
  [ -e "$WORK/peer.ready" ] && [ -e "$WORK/backend.ready" ] && break
  sleep 0.05
done

echo "== starting Wine in the namespace" >&2
in_d wineserver -p
in_d "$wine_run" cmd /c exit

# start_daemon REDIRECT [NAME=VALUE...]: runs dornd.exe from the run folder
# with the given environment; its pid in
# $DAEMON, the seconds until the RPC port answered in $STARTUP.
start_daemon() {
  local t0 t1 mode=$1
  shift
  t0=$(date +%s.%N)
  (
    cd "$run"
    if [ "$mode" = closed ]; then
      exec ip netns exec "$NS_D" env "$@" "$wine_run" "$exe" >"$WORK/dornd.out" 2>&-
    else
      exec ip netns exec "$NS_D" env "$@" "$wine_run" "$exe" >"$WORK/dornd.out" 2>"$WORK/dornd.log"
    fi
  ) &
  DAEMON=$!
  PIDS+=("$DAEMON")
  for _ in $(seq 600); do
    if in_d bash -c 'exec 3<>/dev/tcp/127.0.0.1/33330' 2>/dev/null; then
      t1=$(date +%s.%N)
      STARTUP=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
      return 0
    fi
    sleep 0.02
  done
  echo "dornd.exe did not listen on 33330; its log:" >&2
  cat "$WORK/dornd.log" >&2 || true
  exit 1
}

call() { in_d "$DEVICE_CALL" 127.0.0.1:33330 "$@" </dev/null; }

# Waits (briefly) until the proxy port answers: the listeners start beside
# the RPC server.
wait_port() {
  for _ in $(seq 100); do
    in_d bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "port $1 does not listen"
}

echo "== dornd.exe under Wine" >&2
start_daemon file
sleep 0.2
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
start_lines=$(head -n 4 "$WORK/dornd.log")
if ! printf '%s\n' "$start_lines" | sed -n 1,2p | grep -Eqx "$stamp" ||
  [ "$(printf '%s\n' "$start_lines" | sed -n 1,2p | grep -Ecx "$stamp")" -ne 2 ] ||
  ! printf '%s\n' "$start_lines" | sed -n 3p | grep -Eqx "${stamp}start proxy server" ||
  ! printf '%s\n' "$start_lines" | sed -n 4p | grep -Eqx "${stamp}start grpc server"; then
  fail "the four start-up lines" "two empty stamp lines, start proxy server, start grpc server" "$start_lines"
fi
grep -q $'\r' "$WORK/dornd.log" && fail "log lines end in CR LF"

OK=$'code=0\nresCode=C200'
nic=$(call GetNICList probe)
expect_eq "GetNICList: Wine's adapters, IPv4 only" \
  "$OK"$'\nmessages=[{"name":"lo","ipAddress":"127.0.0.1","macAddress":""},{"name":"vD","ipAddress":"10.77.0.1","macAddress":"02:77:00:00:00:01"}]' \
  "$nic"

expect_eq "SendWOL answer" "$OK"$'\nmessages=SUCCESS' "$(call SendWOL 10.77.0.2 00:11:22:33:44:55 7)"
sleep 0.3
packet="ffffffffffff$(printf '001122334455%.0s' $(seq 16))"
expect_eq "SendWOL datagrams in the peer namespace" \
  "$(printf '255.255.255.255 9 102 %s\n10.77.0.2 7 102 %s\n10.77.0.2 7 102 %s\n10.77.0.2 7 102 %s' \
    "$packet" "$packet" "$packet" "$packet")" \
  "$(cat "$WORK/peer")"

# A host name through Windows' resolver, then one UDP probe.
expect_eq "ScanDevice answer" "$OK"$'\nmessages=SUCCESS' "$(call ScanDevice peerhost hello)"
sleep 0.3
expect_eq "ScanDevice datagram in the peer namespace" "10.77.0.2 6960 5 $(printf hello | od -An -tx1 -v | tr -d ' \n')" \
  "$(tail -n +5 "$WORK/peer")"

wait_port 3000
wait_port 3443
# URL | curl options | expected answer body
while IFS='|' read -r url opts want; do
  # shellcheck disable=SC2086
  got=$(in_d curl -sS --max-time 10 $opts --cacert "$run/keystore/server.crt" "$url" 2>&1 || true)
  expect_eq "proxied $url ($opts)" "$want" "$got"
done <<'EOF_CASES'
http://127.0.0.1:3000/win/plain?q=1|--http1.1|plain GET /win/plain?q=1 xff=127.0.0.1
https://localhost:3443/win/tls1|--http1.1|tls GET /win/tls1 xff=127.0.0.1
https://localhost:3443/win/tls2|--http2|tls GET /win/tls2 xff=127.0.0.1
EOF_CASES

sleep 1
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$DAEMON/status")
first_startup=$STARTUP

echo "== a second dornd.exe while the first holds the ports" >&2
status=0
(cd "$run" && exec ip netns exec "$NS_D" timeout 60 "$wine_run" "$exe" >/dev/null 2>"$WORK/second.log") || status=$?
expect_eq "exit status of a second instance" 1 "$status"
if [ "$(sed -n 3p "$WORK/second.log")" = "" ] ||
  ! sed -n 3p "$WORK/second.log" | grep -Eqx "${stamp}start proxy server" ||
  ! sed -n 4p "$WORK/second.log" | grep -Eqx "${stamp}failed to listen : .+" ||
  [ "$(wc -l <"$WORK/second.log")" -ne 4 ]; then
  fail "log of a second instance" "two stamp lines, start proxy server, failed to listen : ..." "$(cat "$WORK/second.log")"
fi
expect_eq "the first instance still serves" "$nic" "$(call GetNICList probe)"

kill "$DAEMON"
wait "$DAEMON" 2>/dev/null || true

echo "== dornd.exe under Wine without a standard error" >&2
# Also: relative trust-file settings in Windows form are taken from the
# working directory, and the one of a port wins.
start_daemon closed 'DORN_BACKEND_TRUST_FILE=keystore\server.crt' 'DORN_BACKEND_TRUST_FILE_443=keystore\none.crt'
expect_eq "GetNICList without a standard error" "$nic" "$(call GetNICList probe)"
wait_port 3443
wait_port 443
expect_eq "TLS back-end trusted through a relative Windows path" "200 tls GET /win/rel xff=127.0.0.1" \
  "$(in_d curl -sS --max-time 10 -w '%{http_code} ' -o "$WORK/body" --cacert "$run/keystore/server.crt" \
    https://localhost:3443/win/rel 2>&1 || true)$(cat "$WORK/body")"
expect_eq "TLS back-end whose trust file is missing" "502 " \
  "$(in_d curl -sS --max-time 10 -w '%{http_code} ' -o "$WORK/body" --cacert "$run/keystore/server.crt" \
    https://localhost:443/win/none 2>&1 || true)$(cat "$WORK/body")"
kill "$DAEMON"
wait "$DAEMON" 2>/dev/null || true

echo "== the boot task of docs/windows.md, as far as Wine goes" >&2
# Wine registers a task from its XML file and keeps its settings, but reads
# neither its triggers nor its actions and runs no task at boot. So the
# task file is registered, then its action is started as the scheduler
# would start it (the command, %SystemRoot% expanded, with its arguments,
# in its working directory: here the run folder in place of C:\dorn), and
# the program is stopped as the guide says.
task=$WORK/dornd-task.xml
winrun=$(winepath -w "$run")
sed "s|C:\\\\dorn|${winrun//\\/\\\\}|g" "$root/packaging/windows/dornd-task.xml" >"$task"
mkdir -p "$run/log"
cp "$exe" "$run/dornd.exe"
in_d "$wine_run" net start Schedule >/dev/null 2>&1 || true
if in_d "$wine_run" schtasks /create /xml "$(winepath -w "$task")" /tn dornd /f >/dev/null 2>&1; then
  grep -q '<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>' "$WINEPREFIX/drive_c/windows/system32/tasks/dornd" ||
    fail "the registered task has a run time limit"
else
  fail "schtasks /create /xml refused packaging/windows/dornd-task.xml"
fi
mapfile -t action < <(python3 - "$task" <<'EOF_PY'
import sys
import xml.etree.ElementTree as ET
ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
exe = ET.parse(sys.argv[1]).getroot().find("t:Actions/t:Exec", ns)
for field in ("Command", "Arguments", "WorkingDirectory"):
    print(exe.find("t:" + field, ns).text)
EOF_PY
)
expect_eq "the task's working directory" "$winrun" "${action[2]}"
# shellcheck disable=SC2086  # the arguments are words, as cmd.exe gets them
in_d "$wine_run" start /d "${action[2]}" /b "${action[0]//%SystemRoot%/C:\\windows}" ${action[1]} >/dev/null 2>&1
wait_port 33330
wait_port 3443
expect_eq "GetNICList from the task's program" "$nic" "$(call GetNICList probe)"
expect_eq "TLS route of the task's program (keystore from its working directory)" "tls GET /win/task xff=127.0.0.1" \
  "$(in_d curl -sS --max-time 10 --cacert "$run/keystore/server.crt" https://localhost:3443/win/task 2>&1 || true)"
grep -Eqx "${stamp}start grpc server" "$run/log/dornd.log" 2>/dev/null ||
  fail "the task's log file has no start-up lines" "${stamp}start grpc server" "$(cat "$run/log/dornd.log" 2>&1)"
in_d "$wine_run" taskkill /IM dornd.exe /F >/dev/null 2>&1 || fail "taskkill /IM dornd.exe /F failed"
for _ in $(seq 100); do
  in_d bash -c 'exec 3<>/dev/tcp/127.0.0.1/33330' 2>/dev/null || break
  sleep 0.05
done
in_d bash -c 'exec 3<>/dev/tcp/127.0.0.1/33330' 2>/dev/null && fail "dornd.exe still serves after taskkill"
in_d "$wine_run" schtasks /delete /tn dornd /f >/dev/null 2>&1 || fail "schtasks /delete failed"

# The system tests of the Linux build hold for the Windows program too,
# with these exceptions: the interface-listing test (its Linux fixture has
# address labels and a loopback hardware address, which Windows does not
# know), the idle-connection count of the fault test (under Wine the
# sockets are the wineserver's, not the program's) and the start-up test's
# unprivileged start (Windows needs no right to bind 443).
# DORN_UNDER_WINE tells them that paths and error texts are Windows' own.
wineserver -k 2>/dev/null || true
faults="smuggling backend_dies_mid_body client_leaves_unanswered client_vanishes_in_tunnel"
faults+=" h2_reset_mid_answer tls_garbage h2_floods"
# script | FAULT_CASES
while IFS='|' read -r t cases; do
  echo "== $t against dornd.exe under Wine" >&2
  rc=0
  DORN_UNDER_WINE=1 DORND=$here/dornd-wine.sh DORN_SOURCE_DIR=$root DORN_BUILD_DIR=$build DEVICE_CALL=$DEVICE_CALL \
    FAULT_CASES=$cases timeout 240 bash "$root/tests/system/$t" >"$WORK/script.out" 2>&1 </dev/null || rc=$?
  case $rc in
    0) ;;
    77) echo "  skipped: $(tail -n 1 "$WORK/script.out")" >&2 ;;
    *)
      cat "$WORK/script.out" >&2
      fail "$t against dornd.exe"
      ;;
  esac
  drop_namespace_prefixes
done <<EOF_SCRIPTS
startup/startup_test.sh|
network/wol.sh|
network/scan.sh|
faults/faults_test.sh|$faults
EOF_SCRIPTS

size=$(stat -c %s "$exe")
printf 'dornd.exe: %s bytes (%s MiB); start-up under Wine to a listening RPC port: %s s; idle resident memory after the calls: %s KiB\n' \
  "$size" "$(awk -v n="$size" 'BEGIN { printf "%.1f", n / 1048576 }')" "$first_startup" "$rss_kb"

if [ "$FAILED" -ne 0 ]; then
  echo "--- dornd log" >&2
  cat "$WORK/dornd.log" >&2
  exit 1
fi
echo "PASS"
