#!/usr/bin/env bash
# The example clients of examples/ (Python and Node.js) against the daemon
# in a private network namespace: each makes the three Device calls, whose
# datagrams reach the recorder of the peer namespace and nothing beyond it,
# and reports a refused call. The Python stubs must be what protoc makes of
# the schema today.
source "$(dirname "$0")/../network/lib.sh"
SRC="${DORN_SOURCE_DIR:-$(cd "$HERE/../../.." && pwd)}"
EXAMPLES="$SRC/examples"

"$PYTHON" -c 'import grpc' 2>/dev/null || skip "needs python3-grpcio (scripts/setup-tests.sh)"
command -v node >/dev/null || skip "needs Node.js (scripts/setup-tests.sh)"
[ -d "$EXAMPLES/node/node_modules/@grpc/grpc-js" ] || skip "the Node example's packages are not installed (scripts/setup-tests.sh)"

# The stubs in the repository, against the schema.
if command -v protoc >/dev/null && [ -x /usr/bin/grpc_python_plugin ]; then
  gen=$(mktemp -d)
  protoc -I "$SRC/src/grpc/protobuf" --python_out="$gen" --grpc_python_out="$gen" \
    --plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin "$SRC/src/grpc/protobuf/systeminfo.proto"
  for f in systeminfo_pb2.py systeminfo_pb2_grpc.py; do
    cmp -s "$gen/$f" "$EXAMPLES/python/$f" || fail "examples/python/$f is not what protoc makes of systeminfo.proto"
  done
  rm -rf "$gen"
fi

make_namespaces
start_recorder "$NS_P" peer 0.0.0.0:9 0.0.0.0:7 0.0.0.0:6960
start_daemon

PACKET="ffffffffffff$(printf '001122334455%.0s' $(seq 16))"
WOL_RECORDS="255.255.255.255 9 102 $PACKET"
for _ in 1 2 3; do WOL_RECORDS+=$'\n'"10.77.0.2 7 102 $PACKET"; done

# client | arguments | standard output | exit status | records of the peer
run_case() {
  local name=$1 args=$2 want=$3 rc_want=$4 records=$5 out rc=0
  local -a client
  case $name in
    python) client=("$PYTHON" "$EXAMPLES/python/device_client.py") ;;
    node) client=(node "$EXAMPLES/node/device_client.js") ;;
  esac
  # shellcheck disable=SC2086  # the arguments are words
  out=$(in_d "${client[@]}" --target 127.0.0.1:33330 $args 2>"$WORK/client.err" </dev/null) || rc=$?
  [ "$rc" -eq "$rc_want" ] || fail "$name $args: exit status $rc, want $rc_want: $(cat "$WORK/client.err")"
  expect_eq "$name $args: output" "$want" "$out"
  expect_eq "$name $args: datagrams" "$records" "$(new_records peer "$(lines "$records")")"
}

for client in python node; do
  run_case $client "nics" $'C200\nlo 127.0.0.1 00:00:00:00:00:00\nvD 10.77.0.1 02:77:00:00:00:01' 0 ""
  run_case $client "wol 10.77.0.2 00:11:22:33:44:55 7" $'C200\nSUCCESS' 0 "$WOL_RECORDS"
  run_case $client "scan peerhost hello" $'C200\nSUCCESS' 0 "10.77.0.2 6960 5 68656c6c6f"
  run_case $client "wol 10.77.0.2 not-a-mac 7" "" 1 ""
  grep -qx 'INVALID_ARGUMENT: .*invalid MAC address' "$WORK/client.err" ||
    fail "$client: a refused call reads '$(cat "$WORK/client.err")'"
done
finish
