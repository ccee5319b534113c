#!/usr/bin/env bash
# A monitoring probe for a running dornd:
#   probe.sh [-t SECONDS] [HOST]        (HOST: localhost by default)
# checks each port of the daemon and prints one line per port:
#   33330  a GetNICList call (gRPC over plain HTTP/2) that answers C200
#   3443, 443, 3334  a TLS handshake that negotiates a protocol by ALPN
#                    (the certificate is not verified)
#   3000, 3333       a TCP connect
# Exit status 0 when every port is up, 1 when one is down, 2 when the probe
# itself cannot run. Each check gives up after SECONDS (5 by default). The
# back-ends behind the proxy ports are not contacted. Needs curl and openssl.
set -uo pipefail

usage() { echo "usage: probe.sh [-t SECONDS] [HOST]" >&2; exit 2; }
limit=5
while getopts t: opt; do
  case $opt in
    t) limit=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -le 1 ] || usage
host=${1:-localhost}
for tool in curl openssl timeout; do
  command -v "$tool" >/dev/null || { echo "probe.sh: needs $tool" >&2; exit 2; }
done
# A literal IPv6 address goes in brackets in a URL and in host:port.
hostport=$host
[[ $host == *:* && $host != \[* ]] && hostport="[$host]"
# A name goes in the handshake; an address may not.
sni=(-servername "$host")
[[ $host == *:* || $host =~ ^[0-9.]+$ ]] && sni=(-noservername)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
down=0
report() {  # port kind up|down detail
  printf '%-5s  %-5s  %-4s  %s\n' "$1" "$2" "$3" "$4"
  [ "$3" = up ] || down=1
}

# GetNICList with the command "probe", which the daemon logs: a gRPC frame
# (no compression, length 7) holding field 1 as the text "probe".
rpc() {
  local port=33330 code
  printf '\0\0\0\0\7\n\5probe' >"$work/request"
  code=$(curl -sS --http2-prior-knowledge --max-time "$limit" -D "$work/head" -o "$work/answer" \
    -H 'content-type: application/grpc' -H 'te: trailers' --data-binary "@$work/request" \
    -w '%{http_code}' "http://$hostport:$port/com.mavo.zq.dorn.Device/GetNICList" 2>"$work/error")
  if [ $? -ne 0 ]; then
    report $port rpc down "GetNICList: $(head -n1 "$work/error" | sed 's/^curl: ([0-9]*) //')"
    return
  fi
  local status
  status=$(tr -d '\r' <"$work/head" | sed -n 's/^grpc-status: *//Ip' | tail -n1)
  # The answer frame: five bytes of prefix, then resCode (field 1) "C200".
  if [ "$code" = 200 ] && [ "$status" = 0 ] && [ "$(head -c 11 "$work/answer" | tail -c 6)" = $'\n\4C200' ]; then
    report $port rpc up "GetNICList answered C200"
  else
    report $port rpc down "GetNICList: HTTP status $code, grpc-status ${status:-none}"
  fi
}

tls() {
  local port=$1 out alpn version
  out=$(timeout "$limit" openssl s_client -connect "$hostport:$port" "${sni[@]}" -alpn h2,http/1.1 \
    </dev/null 2>&1 | tr -d '\0')
  alpn=$(sed -n 's/^ALPN protocol: //p' <<<"$out")
  version=$(sed -n 's/^New, \(TLSv[0-9.]*\), Cipher is .*/\1/p' <<<"$out")
  if [ -n "$version" ] && [ -n "$alpn" ]; then
    report "$port" tls up "TLS handshake: $version, ALPN $alpn"
  elif [ -n "$version" ]; then
    report "$port" tls down "TLS handshake: $version, no protocol by ALPN"
  else
    local why
    why=$(grep -m1 -oE 'connect:errno=[0-9]+|Connection refused|alert [a-z ]+|unexpected eof[a-z ]*|Name or service not known' <<<"$out")
    report "$port" tls down "no TLS handshake${why:+ ($why)}"
  fi
}

plain() {
  local port=$1
  if timeout "$limit" bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$host" "$port" 2>"$work/error"; then
    report "$port" plain up "TCP connect"
  else
    report "$port" plain down "TCP connect: $(sed -n 's/.*: \([^:]*\)$/\1/p' "$work/error" | head -n1)"
  fi
}

rpc
tls 3443
plain 3000
tls 443
plain 3333
tls 3334
exit $down
