#!/usr/bin/env bash
# The daemon as systemd runs it: a transient service with every [Service]
# setting of the installed unit (the program, user and working directory
# aside, which are the test's own), inside a private network namespace,
# serves a call on each kind of port, with the unit's descriptor limit;
# a sandbox that is too tight fails here. Needs root and a running systemd.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
SRC="${DORN_SOURCE_DIR:-$(cd "$here/../../.." && pwd)}"
BUILD="${DORN_BUILD_DIR:?DORN_BUILD_DIR is not set to the build folder}"
PYTHON=/usr/bin/python3

[ "$(id -u)" -eq 0 ] || skip "needs root"
[ -d /run/systemd/system ] || skip "no running systemd on this machine (no /run/systemd/system): the unit's sandbox is checked without it by system_ops_unit"
for tool in systemd-run systemctl ip curl; do command -v $tool >/dev/null || skip "needs $tool"; done
DEVICE_CALL="$BUILD/tests/tools/device_call"
[ -x "$DEVICE_CALL" ] || skip "device_call not built"

ns_setup dornd-service
service=dornd-test-$$
# Outside /home and /tmp, which the sandbox hides from the service.
dir=/var/lib/$service
stop_service() {
  systemctl stop "$service" 2>/dev/null || true
  systemctl reset-failed "$service" 2>/dev/null || true
  rm -rf "$dir"
  ns_cleanup
}
trap stop_service EXIT

cmake --install "$BUILD" --prefix "$WORK/root" >/dev/null
unit="$WORK/root/lib/systemd/system/dornd.service"
mkdir -p "$dir"
cp "$WORK/root/bin/dornd" "$dir/dornd"
"$SRC/scripts/keystore.sh" "$dir"
chmod -R a+rX "$dir"
ip netns exec "$NS" "$PYTHON" "$SRC/tests/system/backend.py" "$dir/keystore/server.crt" "$dir/keystore/server.key" \
  "$WORK/backends.ready" &
PIDS+=($!)

props=()
while IFS= read -r line; do
  case $line in ''|'#'*|'['*) continue ;; esac
  case ${line%%=*} in ExecStart|User|Group|WorkingDirectory|Restart|RestartSec) continue ;; esac
  props+=(-p "$line")
done < <(sed -n '/^\[Service\]/,/^\[/p' "$unit")
systemd-run --quiet --unit="$service" --service-type=simple -p User=nobody -p Group="$(id -gn nobody)" \
  -p WorkingDirectory="$dir" -p NetworkNamespacePath="/run/netns/$NS" "${props[@]}" "$dir/dornd"

ready() { in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
for _ in $(seq 200); do
  ready 33330 && ready 443 && [ -e "$WORK/backends.ready" ] && break
  sleep 0.05
done
out=$(in_ns "$DEVICE_CALL" 127.0.0.1:33330 GetNICList service </dev/null)
grep -qF 'messages=[{"name":"lo"' <<<"$out" || fail "GetNICList: $out"
for url in https://127.0.0.1:443/tls http://127.0.0.1:3000/plain; do
  out=$(in_ns curl -sk --max-time 10 "$url") || true
  [[ $out == *" GET /"* ]] || fail "$url through the proxy: '$out'"
done
[ "$(systemctl show -P ActiveState "$service")" = active ] || fail "the service is $(systemctl show -P ActiveState "$service")"
pid=$(systemctl show -P MainPID "$service")
limit=$(sed -n 's/^LimitNOFILE=//p' "$unit")
# A service manager without CAP_SYS_RESOURCE (in a container) cannot grant
# more than its own hard limit.
own=$(awk '/^Max open files/ {print $5}' /proc/1/limits)
[[ $own =~ ^[0-9]+$ ]] && [ "$own" -lt "$limit" ] && limit=$own
[ "$pid" -gt 0 ] && grep -qE "^Max open files +$limit +$limit " "/proc/$pid/limits" ||
  fail "the service's descriptor limit is not $limit: $(grep '^Max open files' "/proc/$pid/limits" 2>&1)"

if [ "$FAILED" -ne 0 ]; then
  journalctl -u "$service" --no-pager -n 50 >&2 || true
  exit 1
fi
echo PASS
