#!/usr/bin/env bash
# dornd's command line, inside a private network namespace: --version
# prints the two build stamps and --help what the daemon serves, both on
# standard output with exit status 0 and without serving or logging; any
# other argument is ignored and the daemon serves as without arguments.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "needs iproute2"
[ -n "${DORND:-}" ] && [ -x "$DORND" ] || skip "DORND is not set to the built daemon"

ns_setup dornd-cli
cache="${DORN_BUILD_DIR:-}/CMakeCache.txt"
version=""; built=""
if [ -f "$cache" ]; then
  version="$(sed -n 's/^DORN_BUILD_VERSION:STRING=//p' "$cache")"
  built="$(sed -n 's/^DORN_BUILD_TIME:STRING=//p' "$cache")"
fi
want_version="dornd version ${version:-(not stamped)}
built ${built:-(not stamped)}"

# An answer must come at once: a daemon that served instead would run on.
answer() {  # args...: sets OUT, ERR, RC
  set +e
  (cd "$WORK" && in_ns timeout 10 "$DORND" "$@" >"$WORK/out" 2>"$WORK/err")
  RC=$?
  set -e
  OUT=$(cat "$WORK/out")
  ERR=$(cat "$WORK/err")
}

for args in --version "--version --help" "extra --version"; do
  # shellcheck disable=SC2086  # the cases are words
  answer $args
  [ "$RC" -eq 0 ] || fail "dornd $args: exit status $RC"
  [ "$OUT" = "$want_version" ] || fail "dornd $args printed '$OUT', want '$want_version'"
  [ -z "$ERR" ] || fail "dornd $args wrote to standard error: $ERR"
done

answer --help --version
[ "$RC" -eq 0 ] || fail "dornd --help: exit status $RC"
[ -z "$ERR" ] || fail "dornd --help wrote to standard error: $ERR"
for port in 33330 3443 3000 443 3333 3334 33331 33332 33333 33334 33335; do
  grep -qw "$port" <<<"$OUT" || fail "dornd --help does not name port $port"
done
# The keystore paths are the ones a start in this working directory reads.
for file in "$WORK/keystore/server.crt" "$WORK/keystore/server.key"; do
  grep -qF "$file" <<<"$OUT" || fail "dornd --help does not name $file"
done
for name in DORN_BACKEND_TRUST_FILE DORN_BACKEND_SERVER_NAME DORN_BACKEND_TRUST_FILE_ DORN_BACKEND_SERVER_NAME_; do
  grep -qF "$name" <<<"$OUT" || fail "dornd --help does not name the setting $name"
done

# Any other argument: the daemon serves.
(cd "$WORK" && exec ip netns exec "$NS" "$DORND" --verbose serve 2>"$WORK/served.log") &
PIDS+=($!)
ok=0
for _ in $(seq 200); do
  if in_ns bash -c 'exec 3<>/dev/tcp/127.0.0.1/33330' 2>/dev/null; then ok=1; break; fi
  sleep 0.05
done
[ "$ok" -eq 1 ] || fail "dornd --verbose serve does not serve"
grep -q 'start grpc server' "$WORK/served.log" || fail "dornd --verbose serve: no start grpc server line"

[ "$FAILED" -eq 0 ] && echo "PASS"
exit "$FAILED"
