#!/usr/bin/env bash
# The installed layout and the systemd unit, without a running systemd:
#   1. `cmake --install` puts dornd under bin/, the unit (naming the
#      installed program), the manual page and the documents in place, for
#      the prefix /usr (the unit then under /lib/systemd/system) and for
#      another prefix;
#   2. `systemd-analyze verify` finds nothing to say about the unit;
#   3. the daemon, started as an unprivileged user with only the unit's
#      capabilities and no new privileges, in a private network namespace,
#      serves a call on each kind of port, and everything it did under
#      strace fits the unit's sandbox: its system calls within
#      SystemCallFilter, its socket families within RestrictAddressFamilies,
#      no memory both writable and executable, no file opened for writing.
# Part 3 needs root and is left out for sanitizer builds, whose runtimes
# make system calls of their own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
SRC="${DORN_SOURCE_DIR:-$(cd "$here/../../.." && pwd)}"
BUILD="${DORN_BUILD_DIR:?DORN_BUILD_DIR is not set to the build folder}"
PYTHON=/usr/bin/python3

command -v systemd-analyze >/dev/null || skip "needs systemd-analyze (package systemd)"
if [ "$(id -u)" -eq 0 ]; then
  ns_setup dornd-unit
else
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
fi

# 1. The layout, with the prefix /usr (staged) and with the folder as prefix.
DESTDIR="$WORK/staged" cmake --install "$BUILD" --prefix /usr >/dev/null
for f in usr/bin/dornd lib/systemd/system/dornd.service usr/share/man/man8/dornd.8.gz \
         usr/share/doc/dornd/README.md usr/share/doc/dornd/copyright usr/share/doc/dornd/changelog.gz; do
  [ -e "$WORK/staged/$f" ] || fail "install with prefix /usr: no $f"
done
grep -qx 'ExecStart=/usr/bin/dornd' "$WORK/staged/lib/systemd/system/dornd.service" ||
  fail "install with prefix /usr: the unit does not start /usr/bin/dornd"
root="$WORK/root"
cmake --install "$BUILD" --prefix "$root" >/dev/null
unit="$root/lib/systemd/system/dornd.service"
[ -f "$unit" ] || fail "install with prefix $root: no lib/systemd/system/dornd.service"
grep -qxF "ExecStart=$root/bin/dornd" "$unit" || fail "install with prefix $root: ExecStart is $(grep ^ExecStart "$unit")"
cmp -s "$root/bin/dornd" "$BUILD/dornd" || fail "install with prefix $root: bin/dornd is not the built program"

# 2. The unit as systemd reads it (the manual page of Documentation= too).
# verify exits 0 on unknown keys and bad values alike, so any word counts.
said=$(MANPATH="$root/share/man" systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify failed"
[ -z "$said" ] || fail "systemd-analyze verify: $said"
systemd-analyze security --offline=yes "$unit" 2>/dev/null | grep 'Overall exposure' || true

# 3. The sandbox, checked against what the daemon does.
[ "$(id -u)" -eq 0 ] || { [ "$FAILED" -eq 0 ] || exit 1; skip "the sandbox check needs root"; }
if grep -q '^DORN_SANITIZE:STRING=.' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  [ "$FAILED" -eq 0 ] || exit 1
  echo "sandbox check left out: sanitizer build"
  echo PASS
  exit 0
fi
for tool in strace setpriv curl ip; do command -v $tool >/dev/null || skip "needs $tool"; done
DEVICE_CALL="$BUILD/tests/tools/device_call"
[ -x "$DEVICE_CALL" ] || skip "device_call not built"
service_value() { sed -n "s/^$1=//p" "$unit" | tail -n1; }
user=nobody
group=$(id -gn nobody)

mkdir -p "$WORK/run"
"$SRC/scripts/keystore.sh" "$WORK/run"
chmod -R a+rX "$WORK"
ip netns exec "$NS" "$PYTHON" "$SRC/tests/system/backend.py" "$WORK/run/keystore/server.crt" \
  "$WORK/run/keystore/server.key" "$WORK/backends.ready" &
BACKENDS=$!
PIDS+=($BACKENDS)
caps=$(service_value AmbientCapabilities | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
caps=-all${caps:+,$caps}
(cd "$WORK/run" && exec ip netns exec "$NS" strace -f -qq -o "$WORK/trace" \
   setpriv --reuid="$user" --regid="$group" --clear-groups --inh-caps="$caps" --ambient-caps="$caps" \
     --bounding-set="$caps" --no-new-privs -- "$root/bin/dornd" 2>"$WORK/dornd.log") &
TRACER=$!
PIDS+=($TRACER)
ready() { in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
for _ in $(seq 200); do
  ready 33330 && ready 443 && [ -e "$WORK/backends.ready" ] && break
  sleep 0.05
done
ready 443 || fail "port 443 is not served with the unit's capabilities"

out=$(in_ns "$DEVICE_CALL" 127.0.0.1:33330 GetNICList unit </dev/null)
grep -qF 'messages=[{"name":"lo"' <<<"$out" || fail "GetNICList: $out"
out=$(in_ns "$DEVICE_CALL" 127.0.0.1:33330 SendWOL 127.0.0.1 00:11:22:33:44:55 9 </dev/null)
grep -qx 'resCode=C200' <<<"$out" || fail "SendWOL: $out"
out=$(in_ns "$DEVICE_CALL" 127.0.0.1:33330 ScanDevice localhost unit </dev/null)
grep -qx 'resCode=C200' <<<"$out" || fail "ScanDevice: $out"
for url in https://127.0.0.1:443/tls http://127.0.0.1:3000/plain; do
  out=$(in_ns curl -sk --max-time 10 "$url") || true
  [[ $out == *" GET /"* ]] || fail "$url through the proxy: '$out'"
done
# The end of the daemon's process ends the trace.
for pid in $(ip netns pids "$NS"); do
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$root/bin/dornd" ] && kill "$pid"
done
wait "$TRACER" 2>/dev/null || true

# From the daemon's own start on: setpriv's calls before it are not its.
awk -v exe="$root/bin/dornd" 'index($0, "execve(\"" exe "\"") && / = 0$/ { on = 1 } on' "$WORK/trace" >"$WORK/daemon"
[ -s "$WORK/daemon" ] || fail "no trace of the daemon"
# Every group named in SystemCallFilter, expanded through the groups it names.
systemd-analyze syscall-filter >"$WORK/groups" 2>/dev/null
allowed=$(awk -v want="$(service_value SystemCallFilter)" '
  /^@/ { group = $1; next }
  /^ +[@a-z_0-9]/ && group != "" { member[group] = member[group] " " $1 }
  function add(name,   n, parts, i) {
    if (name in seen) return
    seen[name] = 1
    if (name ~ /^@/) { n = split(member[name], parts, " "); for (i = 1; i <= n; i++) add(parts[i]) }
    else print name
  }
  END { n = split(want, w, " "); for (i = 1; i <= n; i++) add(w[i]) }' "$WORK/groups")
used=$(grep -oE '^[0-9]+ +[a-z_0-9]+\(' "$WORK/daemon" | sed -E 's/^[0-9]+ +//; s/\($//' | sort -u)
outside=$(comm -23 <(echo "$used") <(echo "$allowed" | sort -u))
[ -z "$outside" ] || fail "system calls outside SystemCallFilter: $(echo $outside)"
families=$(grep -oE 'socket\(AF_[A-Z0-9]+' "$WORK/daemon" | sed 's/socket(//' | sort -u)
for f in $families; do
  [[ " $(service_value RestrictAddressFamilies) " == *" $f "* ]] || fail "socket family $f outside RestrictAddressFamilies"
done
for f in AF_INET AF_INET6 AF_NETLINK; do
  grep -qx "$f" <<<"$families" || fail "the calls opened no $f socket: the check saw too little"
done
if grep -qx 'MemoryDenyWriteExecute=yes' "$unit" && grep -E '(mmap|mprotect)\(' "$WORK/daemon" | grep -q 'PROT_WRITE|PROT_EXEC'; then
  fail "memory both writable and executable under MemoryDenyWriteExecute"
fi
writes=$(grep -E 'open(at)?\(.*(O_WRONLY|O_RDWR|O_CREAT)' "$WORK/daemon" | grep -v '"/dev/null"' || true)
[ -z "$writes" ] || fail "files opened for writing under ProtectSystem=strict: $writes"

if [ "$FAILED" -ne 0 ]; then
  echo "--- dornd log" >&2
  cat "$WORK/dornd.log" >&2
  exit 1
fi
echo PASS
