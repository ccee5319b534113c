#!/usr/bin/python3
"""Stand-in back-ends for the end-to-end tests (the Windows run, the service checks).

usage: backend.py CERT KEY READY

Plain HTTP/1.1 on port 33332 and HTTPS (the keystore pair) on ports 33331
and 33333, each on every local address, IPv4 and IPv6. Every answer is a short text
naming the back-end and what it saw of the request:
"<plain|tls> <method> <path> xff=<X-Forwarded-For>". READY is created once
every port listens.
"""
import http.server
import socket
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    kind = "?"

    def do_GET(self):
        body = ("%s %s %s xff=%s\n" % (self.kind, self.command, self.path,
                                      self.headers.get("X-Forwarded-For", ""))).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DualStackServer(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def serve(port, kind, context=None):
    handler = type("Handler_" + kind, (Handler,), {"kind": kind})
    server = DualStackServer(("::", port), handler)
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    cert, key, ready = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    serve(33332, "plain")
    serve(33331, "tls", context)
    serve(33333, "tls", context)
    open(ready, "w").close()
    threading.Event().wait()


if __name__ == "__main__":
    main()
