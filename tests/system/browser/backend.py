#!/usr/bin/python3
"""A small web application for the browser test, standing in for the
product's back-end services: a page with a script, a stylesheet, an image,
large files, a server-sent-events stream, a WebSocket echo and a JSON
resource that reports what the back-end saw of the request.

Usage: backend.py --cert C --key K [--tls-port 33333] [--plain-port 33332]
Serves HTTP/1.1 with keep-alive (the proxy pools its back-end connections),
over TLS on one port and in plain text on the other; gzip wherever the
request's Accept-Encoding allows it and the resource is compressible.
"""

import argparse
import base64
import gzip
import hashlib
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(HERE, "app")

LARGE_SIZE = 6 * 1024 * 1024 + 12345  # not a multiple of any frame or chunk size
SSE_EVENTS = 5
SSE_FIRST_DELAY = 0.6  # header first, then a pause: shows whether the header was flushed
SSE_SPACING = 0.35
IMAGE_W, IMAGE_H = 64, 48


def make_large():
    # Deterministic and incompressible: a SHA-256 counter stream.
    out = bytearray()
    n = 0
    while len(out) < LARGE_SIZE:
        out += hashlib.sha256(n.to_bytes(8, "big")).digest()
        n += 1
    return bytes(out[:LARGE_SIZE])


def image_pixel(x, y):
    # Four coloured quadrants, so a decoded pixel tells which part it is.
    left, top = x < IMAGE_W // 2, y < IMAGE_H // 2
    return {(True, True): (220, 30, 30), (False, True): (30, 160, 40),
            (True, False): (30, 60, 220), (False, False): (240, 200, 20)}[(left, top)]


def make_png():
    raw = bytearray()
    for y in range(IMAGE_H):
        raw.append(0)
        for x in range(IMAGE_W):
            raw += bytes(image_pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack("!I", len(data)) + body + struct.pack("!I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack("!IIBBBBB", IMAGE_W, IMAGE_H, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


LARGE = make_large()
LARGE_SHA256 = hashlib.sha256(LARGE).hexdigest()
PNG = make_png()


def load_app_file(name):
    with open(os.path.join(APP, name), "rb") as f:
        data = f.read()
    if name == "index.html":
        expected = {
            "largeSize": LARGE_SIZE, "largeSha256": LARGE_SHA256,
            "sseEvents": SSE_EVENTS, "imageWidth": IMAGE_W, "imageHeight": IMAGE_H,
            "pixels": {"tl": image_pixel(0, 0), "tr": image_pixel(IMAGE_W - 1, 0),
                       "bl": image_pixel(0, IMAGE_H - 1), "br": image_pixel(IMAGE_W - 1, IMAGE_H - 1)},
        }
        data = data.replace(b"{{EXPECTED}}", json.dumps(expected).encode())
    return data


STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/style.css": ("style.css", "text/css; charset=utf-8"),
}


def accepts_gzip(value):
    for piece in (value or "").split(","):
        name, _, params = piece.strip().partition(";")
        if name.strip().lower() in ("gzip", "*") and params.replace(" ", "") not in ("q=0", "q=0.0"):
            return True
    return False


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "browser-test-backend"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s %s\n" % (self.server.label, self.address_string(), fmt % args))
        sys.stderr.flush()

    def send_body(self, status, ctype, body, compressible=False, cookies=()):
        encoded = compressible and accepts_gzip(self.headers.get("Accept-Encoding"))
        if encoded:
            body = gzip.compress(body, mtime=0)
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        if compressible:
            self.send_header("Vary", "Accept-Encoding")
        if encoded:
            self.send_header("Content-Encoding", "gzip")
        for c in cookies:
            self.send_header("Set-Cookie", c)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def write_chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path in STATIC:
            name, ctype = STATIC[path]
            self.send_body(200, ctype, load_app_file(name), compressible=True)
        elif path == "/image.png":
            self.send_body(200, "image/png", PNG)
        elif path == "/large.bin" and query == "chunked=1":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            step = 40000  # odd sizes, so chunk and frame boundaries never line up
            for off in range(0, len(LARGE), step):
                self.write_chunk(LARGE[off:off + step])
            self.write_chunk(b"")
        elif path == "/large.bin":
            self.send_body(200, "application/octet-stream", LARGE)
        elif path == "/info":
            seen = {
                "host": self.headers.get("Host"),
                "xForwardedFor": self.headers.get_all("X-Forwarded-For"),
                "acceptEncoding": self.headers.get("Accept-Encoding"),
                "protocol": self.request_version,
                # Long and repetitive, so that gzip visibly pays.
                "padding": ["the back-end answers gzip where the browser asks"] * 400,
            }
            # Two Set-Cookie fields: folded into one they would set one odd cookie.
            self.send_body(200, "application/json", json.dumps(seen).encode(), compressible=True,
                           cookies=("a=1; Path=/; SameSite=Strict", "b=2; Path=/; SameSite=Strict"))
        elif path == "/cookies":
            self.send_body(200, "application/json", json.dumps(self.headers.get_all("Cookie") or []).encode())
        elif path == "/events":
            self.serve_events()
        elif path == "/ws":
            self.serve_websocket()
        elif path == "/favicon.ico":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_body(404, "text/plain; charset=utf-8", b"not found\n")

    def do_POST(self):
        if self.path != "/upload":
            self.send_body(404, "text/plain; charset=utf-8", b"not found\n")
            return
        digest, size = hashlib.sha256(), 0
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                n = int(self.rfile.readline().split(b";")[0], 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                data = self.rfile.read(n)
                self.rfile.readline()
                digest.update(data)
                size += len(data)
        else:
            left = int(self.headers.get("Content-Length") or 0)
            while left:
                data = self.rfile.read(min(left, 65536))
                if not data:
                    break
                digest.update(data)
                size += len(data)
                left -= len(data)
        framing = "chunked" if "chunked" in (self.headers.get("Transfer-Encoding") or "") else "length"
        self.send_body(200, "application/json", json.dumps(
            {"size": size, "sha256": digest.hexdigest(), "framing": framing}).encode())

    def serve_events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        time.sleep(SSE_FIRST_DELAY)
        for i in range(SSE_EVENTS):
            if i:
                time.sleep(SSE_SPACING)
            sent = time.time() * 1000.0
            self.write_chunk(b"id: %d\ndata: %s\n\n" % (i, json.dumps({"i": i, "sent": sent}).encode()))
        self.write_chunk(b"")

    def serve_websocket(self):
        key = self.headers.get("Sec-WebSocket-Key")
        if "websocket" not in (self.headers.get("Upgrade") or "").lower() or not key:
            self.send_body(400, "text/plain; charset=utf-8", b"websocket upgrade expected\n")
            return
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        try:
            websocket_echo(self.rfile, self.wfile)
        except (OSError, ValueError):
            pass


def read_exact(rfile, n):
    data = rfile.read(n)
    if data is None or len(data) != n:
        raise ValueError("connection ended inside a frame")
    return data


def send_frame(wfile, opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    wfile.write(head + payload)
    wfile.flush()


def websocket_echo(rfile, wfile):
    message, message_op = bytearray(), 0
    while True:
        b0, b1 = read_exact(rfile, 2)
        fin, opcode, masked, n = b0 & 0x80, b0 & 0x0F, b1 & 0x80, b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", read_exact(rfile, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", read_exact(rfile, 8))[0]
        mask = read_exact(rfile, 4) if masked else b"\0\0\0\0"
        payload = bytearray(read_exact(rfile, n))
        for i in range(n):
            payload[i] ^= mask[i & 3]
        if opcode == 8:
            send_frame(wfile, 8, bytes(payload[:2]))
            return
        if opcode == 9:
            send_frame(wfile, 10, bytes(payload))
            continue
        if opcode == 10:
            continue
        if opcode in (1, 2):
            message, message_op = bytearray(payload), opcode
        else:
            message += payload
        if fin:
            send_frame(wfile, message_op, bytes(message))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, port, label, tls):
        self.label = label
        self.tls = tls
        super().__init__(("::", port), Handler, bind_and_activate=False)
        # Dual stack: the proxy and the browser may reach localhost over either family.
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        self.server_bind()
        self.server_activate()

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, never in the accept loop.
        if self.tls is not None:
            request = self.tls.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        kind = sys.exc_info()[0]
        if kind is not None and not issubclass(kind, (OSError, ValueError)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--tls-port", type=int, default=33333)
    parser.add_argument("--plain-port", type=int, default=33332)
    args = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    tls.set_alpn_protocols(["http/1.1"])
    servers = [Server(args.tls_port, "tls", tls), Server(args.plain_port, "plain", None)]
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    sys.stderr.write("backend: serving on %s\n" % ", ".join(str(s.server_address[1]) for s in servers))
    sys.stderr.flush()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
