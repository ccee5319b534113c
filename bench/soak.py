#!/usr/bin/env python3
"""Mixed load against a running dornd for a bounded time, from inside its
private namespace; prints RSS and open descriptors of the daemon at start,
middle and end. Usage: soak.py DORND_PID KEYSTORE_DIR SECONDS

Load, all at once: HTTP/1.1 keep-alive through port 3000 (h2load --h1),
HTTP/2 over TLS through port 443 (h2load), unary GetNICList calls on 33330
(h2load with a gRPC body) and a loop of WebSocket-style tunnels through
port 3000 that each echo a few KiB. The back-ends on 33332 (plain) and
33333 (TLS) are this script's own. Traffic stays on 127.0.0.1.
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
BODY = b"x" * 1024


def backend(port, tls_ctx=None):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((HOST, port))
    srv.listen(1024)

    def serve(c):
        try:
            if tls_ctx:
                c = tls_ctx.wrap_socket(c, server_side=True)
            buf = b""
            while True:
                while b"\r\n\r\n" not in buf:
                    d = c.recv(65536)
                    if not d:
                        return
                    buf += d
                head, buf = buf.split(b"\r\n\r\n", 1)
                if b" /tunnel " in head.split(b"\r\n", 1)[0]:
                    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
                    if buf:
                        c.sendall(buf)
                    while True:  # echo until the client ends
                        d = c.recv(65536)
                        if not d:
                            return
                        c.sendall(d)
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                          % (len(BODY), BODY))
        except (OSError, ssl.SSLError):
            pass
        finally:
            c.close()

    def accept():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def sample(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n


def h2load_loop(name, args, deadline, counter, round_s=20):
    """Runs h2load in rounds of round_s seconds until the deadline; counts
    succeeded and failed requests from its summary line."""
    while time.time() < deadline - 1:
        d = int(min(round_s, deadline - time.time()))
        if d < 1:
            break
        out = subprocess.run(["h2load", "-D", str(d), "--warm-up-time=0"] + args, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            if line.startswith("requests:"):
                # requests: N total, N started, N done, N succeeded, N failed, N errored, N timeout
                parts = line.replace(",", "").split()
                counter.add(name + " ok", int(parts[7]))
                counter.add(name + " failed", int(parts[9]) + int(parts[11]))
            elif line.startswith("status codes:"):
                parts = line.replace(",", "").split()
                counter.add(name + " non-2xx", sum(int(parts[i]) for i in (4, 6, 8)))


def tunnel_loop(deadline, counter):
    payload = os.urandom(4096)
    while time.time() < deadline:
        try:
            s = socket.create_connection((HOST, 3000), timeout=10)
            s.sendall(b"GET /tunnel HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                d = s.recv(65536)
                if not d:
                    raise OSError("closed before the 101")
                head += d
            rest = head.split(b"\r\n\r\n", 1)[1]
            s.sendall(payload)
            got = rest
            while len(got) < len(payload):
                d = s.recv(65536)
                if not d:
                    break
                got += d
            s.close()
            counter.add("tunnel ok" if got == payload else "tunnel failed")
        except OSError:
            counter.add("tunnel failed")


def main():
    pid, keystore, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(keystore, "server.crt"), os.path.join(keystore, "server.key"))
    backend(33332)
    backend(33333, tls)
    time.sleep(0.2)

    grpc_body = tempfile.NamedTemporaryFile(delete=False)
    grpc_body.write(b"\x00\x00\x00\x00\x00")
    grpc_body.close()

    start = time.time()
    deadline = start + seconds
    counter = Counter()
    samples = [("start", 0) + sample(pid)]
    loads = [
        ("http/1.1", ["--h1", "-c", "16", "-t", "1", f"http://{HOST}:3000/1k"]),
        ("h2 over tls", ["-c", "8", "-m", "10", "-t", "1", f"https://{HOST}:443/1k"]),
        ("grpc", ["-c", "4", "-m", "10", "-t", "1", "-d", grpc_body.name, "-H", "content-type: application/grpc",
                  "-H", "te: trailers", f"http://{HOST}:33330/com.mavo.zq.dorn.Device/GetNICList"]),
    ]
    threads = [threading.Thread(target=h2load_loop, args=(n, a, deadline, counter)) for n, a in loads]
    threads += [threading.Thread(target=tunnel_loop, args=(deadline, counter)) for _ in range(4)]
    for t in threads:
        t.start()
    middle_done = False
    while time.time() < deadline:
        time.sleep(1)
        if not middle_done and time.time() >= start + seconds / 2:
            samples.append(("middle", int(time.time() - start)) + sample(pid))
            middle_done = True
    for t in threads:
        t.join()
    time.sleep(2)  # let the last connections close
    samples.append(("end", int(time.time() - start)) + sample(pid))
    os.unlink(grpc_body.name)

    print(f"soak: {seconds} s of mixed load against dornd (pid {pid})")
    print("| point | at s | RSS KiB | open fds |")
    print("|---|---|---|---|")
    for name, at, rss, fds in samples:
        print(f"| {name} | {at} | {rss} | {fds} |")
    print()
    for k in sorted(counter.counts):
        print(f"{k}: {counter.counts[k]}")
    failed = sum(v for k, v in counter.counts.items() if k.endswith("failed") or k.endswith("non-2xx"))
    ok = sum(v for k, v in counter.counts.items() if k.endswith(" ok"))
    rss_growth = samples[-1][2] - samples[1][2]
    fd_growth = samples[-1][3] - samples[0][3]
    print(f"requests ok {ok}, failed {failed}; RSS middle->end {rss_growth:+d} KiB; fds start->end {fd_growth:+d}")
    sys.exit(0 if ok and not failed else 1)


if __name__ == "__main__":
    main()
