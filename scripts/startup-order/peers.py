#!/usr/bin/env python3
"""Peers of the daemon for scripts/startup-order.sh.

  peers.py serve PORT     a back-end that answers an upgrade with 101 and then
                          sends back what it gets
  peers.py run PORT       a client that upgrades through the daemon and checks
                          that 64 KiB come back
  peers.py hold PORT N    N keep-alive connections at once, one request each,
                          held open for a second, then closed
"""
import socket
import sys
import threading
import time


def serve(port):
    listener = socket.create_server(("127.0.0.1", port))

    def one(conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                conn.sendall(rest)
            while chunk := conn.recv(65536):
                conn.sendall(chunk)

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def run(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /echo HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("upgrade: closed before the answer")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            sys.exit(f"upgrade: {head.splitlines()[0]!r}")
        data = bytes(range(256)) * 256
        s.sendall(data)
        got = head.split(b"\r\n\r\n", 1)[1]
        while len(got) < len(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        if got != data:
            sys.exit("upgrade: the bytes did not come back")


def hold(port, count):
    conns = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(count)]
    for c in conns:
        c.sendall(b"GET /1k HTTP/1.1\r\nHost: localhost\r\n\r\n")
    for c in conns:
        got = b""
        while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 1024:
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
    time.sleep(1)
    for c in conns:
        c.close()


if __name__ == "__main__":
    if sys.argv[1] == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]))
    else:
        {"serve": serve, "run": run}[sys.argv[1]](int(sys.argv[2]))
