#!/usr/bin/python3
"""Sends a TLS ClientHello to 127.0.0.1:PORT in three pieces with pauses,
then completes the handshake; prints the negotiated version."""
import socket
import ssl
import sys
import time

port = int(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing)
try:
    tls.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = outgoing.read()
s = socket.create_connection(("127.0.0.1", port))
for piece in (hello[:3], hello[3:40], hello[40:]):
    s.sendall(piece)
    time.sleep(0.1)
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        pending = outgoing.read()
        if pending:
            s.sendall(pending)
        chunk = s.recv(65536)
        if not chunk:
            print("closed")
            sys.exit(0)
        incoming.write(chunk)
pending = outgoing.read()
if pending:
    s.sendall(pending)
print(tls.version())
