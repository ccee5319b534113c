#!/usr/bin/python3
"""Both ends of a WebSocket exchange, from the standard library only.

backend KEYSTORE EVENTS
    Serves 33332 (plain) and 33333 (TLS with the keystore's key pair).
    Completes the handshake and echoes every frame; writes one line per
    event to EVENTS ("request PATH", "peer-closed PATH", "sent-close PATH").
    Paths: /h2c answers 101 with the wrong protocol; /bye sends one text
    frame and closes the connection itself.

client PORT tls|plain SCENARIO [CAFILE]
    echo          text, a 70000-byte binary and a close handshake echoed
    client-closes one frame echoed, then the socket is closed
    backend-closes the back-end's frame arrives, then the end of the stream
    h2c           the back-end's wrong protocol gives 502
    bad-protocol  an "Upgrade" with a tab gives 502
Exit status 0 when the scenario went as expected.
"""
import base64
import hashlib
import os
import socket
import ssl
import struct
import sys
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


def read_head(sock, buf=b""):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


class Reader:
    def __init__(self, sock, buf=b""):
        self.sock, self.buf = sock, buf

    def exactly(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        b0, b1 = self.exactly(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.exactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.exactly(8))[0]
        mask = self.exactly(4) if b1 & 0x80 else None
        data = self.exactly(n)
        if mask:
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
        return b0 & 0x0F, data


def frame(opcode, data, masked):
    n = len(data)
    head = bytes([0x80 | opcode])
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if masked:
        mask = os.urandom(4)
        head += mask
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
    return head + data


# ---------------------------------------------------------------- back-end

events_lock = threading.Lock()


def event(path, text):
    with events_lock, open(EVENTS, "a") as f:
        f.write(text + "\n")


def serve_conn(sock):
    path = "?"
    try:
        head, rest = read_head(sock)
        if head is None:
            return
        lines = head.split("\r\n")
        path = lines[0].split(" ")[1]
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        event(path, "request " + path)
        key = fields.get("sec-websocket-key", "").encode()
        proto = "h2c" if path == "/h2c" else "WebSocket"
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: %s\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\nX-Backend: echo\r\n\r\n"
                      % (proto, accept_key(key).decode())).encode())
        if path == "/bye":
            sock.sendall(frame(1, b"bye", False))
            event(path, "sent-close " + path)
            sock.close()
            return
        r = Reader(sock, rest)
        while True:
            try:
                op, data = r.frame()
            except (EOFError, OSError):
                event(path, "peer-closed " + path)
                return
            sock.sendall(frame(op, data, False))
            if op == 8:
                event(path, "close-frame " + path)
    except OSError:
        event(path, "peer-closed " + path)
    finally:
        try:
            sock.close()
        except OSError:
            pass


def listen(port, ctx):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(16)
    while True:
        s, _ = ls.accept()
        if ctx:
            try:
                s = ctx.wrap_socket(s, server_side=True)
            except (ssl.SSLError, OSError):
                s.close()
                continue
        threading.Thread(target=serve_conn, args=(s,), daemon=True).start()


def backend(keystore):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(keystore, "server.crt"), os.path.join(keystore, "server.key"))
    threading.Thread(target=listen, args=(33333, ctx), daemon=True).start()
    listen(33332, None)


# ------------------------------------------------------------------ client

def fail(text):
    print("client: " + text, file=sys.stderr)
    sys.exit(1)


def connect(port, tls, cafile):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    if tls:
        ctx = ssl.create_default_context(cafile=cafile)
        ctx.set_alpn_protocols(["http/1.1"])
        s = ctx.wrap_socket(s, server_hostname="localhost")
        if s.selected_alpn_protocol() != "http/1.1":
            fail("ALPN gave %r" % s.selected_alpn_protocol())
    return s


def handshake(s, path, upgrade="websocket"):
    key = base64.b64encode(os.urandom(16))
    s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive, Upgrade\r\nUpgrade: %s\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n"
               % (path, upgrade, key.decode())).encode("latin-1"))
    head, rest = read_head(s)
    if head is None:
        fail("no answer to the handshake")
    return head, accept_key(key).decode(), rest


def expect_switch(s, path):
    head, accept, rest = handshake(s, path)
    lines = head.split("\r\n")
    if lines[0] != "HTTP/1.1 101 Switching Protocols":
        fail("status line %r" % lines[0])
    # All of the back-end's fields, in ascending byte order of their names.
    want = ["Connection: Upgrade", "Sec-Websocket-Accept: " + accept, "Upgrade: WebSocket", "X-Backend: echo"]
    if lines[1:] != want:
        fail("101 fields %r, want %r" % (lines[1:], want))
    return Reader(s, rest)


def expect_echo(r, s, op, data):
    s.sendall(frame(op, data, True))
    got_op, got = r.frame()
    if (got_op, got) != (op, data):
        fail("echo of opcode %d: got opcode %d, %d bytes" % (op, got_op, len(got)))


def expect_eof(s):
    try:
        rest = s.recv(65536)
    except (ConnectionResetError, ssl.SSLError):
        return
    except socket.timeout:
        fail("connection still open")
    if rest:
        fail("unexpected bytes %r" % rest[:40])


def expect_502(s, path, upgrade):
    head, _, _ = handshake(s, path, upgrade)
    if not head.startswith("HTTP/1.1 502 Bad Gateway\r\n") or "\r\nContent-Length: 0" not in head:
        fail("want an empty 502, got %r" % head)


def client(port, tls, scenario, cafile):
    s = connect(port, tls, cafile)
    if scenario == "echo":
        r = expect_switch(s, "/echo")
        expect_echo(r, s, 1, "hello through the tunnel".encode())
        expect_echo(r, s, 2, os.urandom(70000))
        expect_echo(r, s, 8, struct.pack("!H", 1000))
        s.close()
    elif scenario == "client-closes":
        r = expect_switch(s, "/client-closes")
        expect_echo(r, s, 1, b"ping")
        s.close()
    elif scenario == "backend-closes":
        r = expect_switch(s, "/bye")
        op, data = r.frame()
        if (op, data) != (1, b"bye"):
            fail("want the back-end's bye, got %r" % ((op, data),))
        expect_eof(s)
    elif scenario == "h2c":
        expect_502(s, "/h2c", "websocket")
    elif scenario == "bad-protocol":
        expect_502(s, "/tab", "web\tsocket")
    else:
        fail("unknown scenario " + scenario)


if __name__ == "__main__":
    if sys.argv[1] == "backend":
        EVENTS = sys.argv[3]
        backend(sys.argv[2])
    else:
        client(int(sys.argv[2]), sys.argv[3] == "tls", sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None)
