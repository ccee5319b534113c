#!/usr/bin/env python3
"""Writes the small seed corpus of every fuzz target into corpus/<target>/.
Run again after changing a seed; the files are committed."""
import gzip
import os
import struct
import subprocess
import sys
import tempfile

import h2.config
import h2.connection

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def h2_frames(requests, grpc=False):
    """Client frames after the magic (the targets put the magic in front)."""
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
    c.initiate_connection()
    for path, body in requests:
        sid = c.get_next_available_stream_id()
        hdrs = [(":method", "POST" if body is not None else "GET"), (":scheme", "http"), (":authority", "localhost"),
                (":path", path)]
        if grpc:
            hdrs += [("content-type", "application/grpc"), ("te", "trailers"), ("grpc-timeout", "5S")]
        c.send_headers(sid, hdrs, end_stream=body is None)
        if body is not None:
            c.send_data(sid, body, end_stream=True)
    c.ping(b"12345678")
    data = c.data_to_send()
    magic = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    return data[len(magic):] if data.startswith(magic) else data


def grpc_msg(payload, flag=0):
    return bytes([flag]) + struct.pack(">I", len(payload)) + payload


# HTTP/1 request heads.
for name, head in {
    "get": "GET /a/b?x=1 HTTP/1.1\r\nHost: example\r\nAccept: */*\r\n\r\n",
    "chunked": "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
    "http10": "GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
    "connect": "CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\n\r\n",
    "absolute": "GET http://h:80/p%20q?;a HTTP/1.1\r\nHost: other\r\nExpect: 100-continue\r\n\r\n",
    "options": "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
    "preface": "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    "barelf": "GET / HTTP/1.1\nHost: h\nX: a\n\n",
    "fold": "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n",
}.items():
    put("http1_head", name, head)

# Back-end answers.
gz = gzip.compress(b"hello gzip body " * 20)
for name, ans in {
    "length": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "chunked_trailers": b"HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
                        b"5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Late: 2\r\n\r\n",
    "gzip": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(gz) + gz,
    "gzip_chunked": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                    + b"%x\r\n" % len(gz) + gz + b"\r\n0\r\n\r\n",
    "interim": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
               b"HTTP/1.1 204 No Content\r\n\r\n",
    "close_delimited": b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
    "upgrade": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nbytes",
    "lf_only": b"HTTP/1.1 404 Not Found\nContent-Length: 0\n\n",
    "chunk_ext_bad": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a\rb\r\nhello\r\n0\r\n\r\n",
    "nul_value": b"HTTP/1.1 200 OK\r\nX-A: a\x00X-Evil: 1\r\nX-B: c\rd\r\n e\r\nContent-Length: 0\r\n\r\n",
}.items():
    put("backend_answer", name, ans)

# Chunk-size lines, without their line end.
for name, line in {
    "plain": b"1a2B",
    "extensions": b"5 ; a = b;c;d=\"q \\\" ;\"",
    "bad_cr": b"5;a\rb",
    "bad_nul": b"5;a\x00b",
    "long": b"ffffffffffffffff;x=y",
}.items():
    put("chunk_line", name, line)

# Bodies: a byte for the framing (0 none, 1 length, 2 chunked, 3 until
# close; +4 answer trailer rules), a byte for the length and the trailer
# limit (x8), then the bytes.
for name, body in {
    "chunked": b"\x02\x40" + b"5;a=b\r\nhello\r\n3\nabc\n0\r\nX-Sum: 1\r\n\r\nGET /",
    "answer_fold": b"\x06\x40" + b"1\r\nx\r\n0\r\nA: one\r\n two\r\n\r\n",
    "length": b"\x01\x05" + b"hello, next",
    "until_close": b"\x03\x00" + b"all of it",
}.items():
    put("body_decoder", name, body)

# gRPC wire: prefix + message (the flag byte picks the request type).
put("grpc_wire", "scan", grpc_msg(b"\x0a\x09127.0.0.1\x12\x04ping", 0))
put("grpc_wire", "nic", grpc_msg(b"\x0a\x03all", 1))
put("grpc_wire", "wol", grpc_msg(b"\x0a\x0d192.168.1.255\x12\x1100:11:22:33:44:55\x18\x09", 2))
put("grpc_wire", "timeout", b"100m")
put("grpc_wire", "path", b"/com.mavo.zq.dorn.Device/SendWOL")

# RPC sessions.
wol = grpc_msg(b"\x0a\x09127.0.0.1\x12\x1100:11:22:33:44:55\x18\x09")
put("rpc_session", "calls", h2_frames([("/com.mavo.zq.dorn.Device/GetNICList", grpc_msg(b"")),
                                       ("/com.mavo.zq.dorn.Device/SendWOL", wol),
                                       ("/com.mavo.zq.dorn.Device/ScanDevice", grpc_msg(b"\x0a\x01x", 1)),
                                       ("/com.mavo.zq.dorn.Other/X", grpc_msg(b"")),
                                       ("/nopath", grpc_msg(b""))], grpc=True))
put("rpc_session", "settings_only", h2_frames([]))

# Proxy HTTP/2 sessions.
put("proxy_h2_session", "requests", h2_frames([("/a?b;c", None), ("/flush", b"body" * 100), ("/abort", b"x"),
                                               ("*", None)]))
put("proxy_h2_session", "settings_only", h2_frames([]))

# MAC texts.
for i, t in enumerate(["00:11:22:33:44:55", "00-11-22-33-44-55", "0011.2233.4455", "00:11:22:33:44:55:66:77",
                       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", "zz:11:22:33:44:55", ""]):
    put("mac_text", f"mac{i}", t)

# JSON: records separated by 0x1f (name, address, hardware).
put("json", "listing", "eth0\x1f10.0.0.2\x1f00:11:22:33:44:55\x1fwl\xc3\xa9\x1f192.168.1.4\x1f")
put("json", "escapes", "a\"b\\c<d>&\x01\xe2\x80\xa8\xff\x1f\x1f")
put("json", "null", "null")

# Keystore: certificate file, 0x00, key file.
with tempfile.TemporaryDirectory() as t:
    for kind, args in (("rsa", ["-newkey", "rsa:2048"]), ("ec", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"])):
        subprocess.run(["openssl", "req", "-x509", *args, "-nodes", "-days", "1", "-subj", "/CN=localhost",
                        "-keyout", f"{t}/k", "-out", f"{t}/c"], check=True, capture_output=True)
        crt, key = open(f"{t}/c", "rb").read(), open(f"{t}/k", "rb").read()
        put("keystore", kind, crt + b"\x00" + key)
    put("keystore", "empty", b"\x00")
print("seeds written", file=sys.stderr)
