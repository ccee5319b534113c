#!/usr/bin/env python3
"""Faults against a running dornd, from inside its private namespace.

Usage: faults.py DORND_PID KEYSTORE_DIR CASE...

The script plays the back-ends of port 3000 (plain, 33332) and 443 (TLS,
33333) itself, so it sees exactly what the daemon forwards. Every case
prints one line "ok <case> ..." or "FAIL <case>: ..."; the exit status is 1
when one failed. All traffic stays on 127.0.0.1.
"""
import os
import socket
import ssl
import struct
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events

HOST = "127.0.0.1"
ERROR_HEADERS = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
BAD_REQUEST = b"HTTP/1.1 400 Bad Request" + ERROR_HEADERS + b"400 Bad Request"


def with_text(code, reason, text):
    line = b"%d %s: %s" % (code, reason, text)
    return b"HTTP/1.1 " + line + ERROR_HEADERS + line


class Backend:
    """A back-end that records every request head and body it receives and
    acts on the path: /stream answers slowly, /never never answers, /die
    dies mid-body, /upgrade switches protocols; anything else gets "ok"."""

    def __init__(self, port, tls_ctx=None):
        self.requests = []      # (head bytes, body bytes)
        self.events = []        # ("received", path) per request head, ("closed", path) when a peer went away
        self.lock = threading.Lock()
        self.tls_ctx = tls_ctx
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((HOST, port))
        self.sock.listen(1024)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            c, _ = self.sock.accept()
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def event(self, what, path):
        with self.lock:
            self.events.append((what, path))

    def has_event(self, what, path, wait=3.0):
        end = time.time() + wait
        while time.time() < end:
            with self.lock:
                if (what, path) in self.events:
                    return True
            time.sleep(0.05)
        return False

    def _serve(self, c):
        try:
            if self.tls_ctx:
                c = self.tls_ctx.wrap_socket(c, server_side=True)
            buf = b""
            while True:
                while b"\r\n\r\n" not in buf:
                    d = c.recv(65536)
                    if not d:
                        return
                    buf += d
                head, buf = buf.split(b"\r\n\r\n", 1)
                head += b"\r\n\r\n"
                body, buf = self._read_body(c, head, buf)
                path = head.split(b" ", 2)[1].decode("latin-1")
                with self.lock:
                    self.requests.append((head, body))
                    self.events.append(("received", path))
                if not self._answer(c, path):
                    return
        except (OSError, ssl.SSLError):
            pass
        finally:
            c.close()

    def _read_body(self, c, head, buf):
        lower = head.lower()
        if b"\r\ntransfer-encoding: chunked\r\n" in lower:
            while not buf.endswith(b"0\r\n\r\n"):
                d = c.recv(65536)
                if not d:
                    break
                buf += d
            return buf, b""
        n = 0
        for line in lower.split(b"\r\n"):
            if line.startswith(b"content-length:"):
                n = int(line.split(b":", 1)[1])
        while len(buf) < n:
            d = c.recv(65536)
            if not d:
                break
            buf += d
        return buf[:n], buf[n:]

    def _wait_gone(self, c, path):
        c.settimeout(10)
        try:
            while c.recv(4096):
                pass
        except OSError:
            pass
        self.event("closed", path)

    def _answer(self, c, path):
        if path == "/never":
            self._wait_gone(c, path)
            return False
        if path == "/die":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
            return False
        if path == "/upgrade":
            c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
            self._wait_gone(c, path)
            return False
        if path.startswith("/stream"):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
            try:
                for _ in range(100):  # 10 s at most
                    c.sendall(b"400\r\n" + b"s" * 1024 + b"\r\n")
                    time.sleep(0.1)
                    if path == "/stream-short":
                        break
                c.sendall(b"0\r\n\r\n")
            except OSError:
                self.event("closed", path)
                return False
            return True
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        return True

    def take(self):
        with self.lock:
            r, self.requests = self.requests, []
        return r


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def accepted_on(pid, port):
    """Sockets of the daemon's own that are connections to its port."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                cols = line.split()
                local_port = int(cols[1].rsplit(":", 1)[1], 16)
                if local_port == port and cols[3] != "0A" and cols[9] in inodes:
                    n += 1
    return n


def settle_fds(pid, want, wait=5.0):
    """The daemon's descriptor count once it is back to want (or the last seen)."""
    end = time.time() + wait
    n = fd_count(pid)
    while n > want and time.time() < end:
        time.sleep(0.05)
        n = fd_count(pid)
    return n


def raw(port, data, timeout=5.0):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.sendall(data)
    out = b""
    try:
        while True:
            d = s.recv(65536)
            if not d:
                break
            out += d
    except socket.timeout:
        out += b"<timeout>"
    except ConnectionResetError:
        pass
    s.close()
    return out


def served(port=3000):
    return raw(port, b"GET /alive HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").endswith(b"\r\n\r\nok")


def tls_client(port, alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    s = socket.create_connection((HOST, port), timeout=10)
    return ctx.wrap_socket(s, server_hostname="localhost")


def h2_client(port, tls):
    s = tls_client(port, ["h2"]) if tls else socket.create_connection((HOST, port), timeout=10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    s.sendall(conn.data_to_send())
    return s, conn


def h2_get(port, tls, path, authority="localhost", headers=()):
    """One GET on a fresh connection: (status, body)."""
    s, conn = h2_client(port, tls)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", authority), (":path", path)]
                      + list(headers), end_stream=True)
    s.sendall(conn.data_to_send())
    status, body = None, b""
    end = time.time() + 10
    while time.time() < end:
        d = s.recv(65536)
        if not d:
            break
        for ev in conn.receive_data(d):
            if isinstance(ev, h2.events.ResponseReceived):
                status = dict(ev.headers).get(b":status")
            elif isinstance(ev, h2.events.DataReceived):
                body += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, sid)
            elif isinstance(ev, h2.events.StreamEnded):
                s.close()
                return status, body
        s.sendall(conn.data_to_send())
    s.close()
    return status, body


def grpc_call_works():
    """A GetNICList call on the RPC port answers grpc-status 0."""
    s, conn = h2_client(33330, tls=False)
    sid = 1
    conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", "x"),
                            (":path", "/com.mavo.zq.dorn.Device/GetNICList"), ("content-type", "application/grpc"),
                            ("te", "trailers")])
    conn.send_data(sid, b"\x00\x00\x00\x00\x00", end_stream=True)
    s.sendall(conn.data_to_send())
    end = time.time() + 10
    while time.time() < end:
        d = s.recv(65536)
        if not d:
            break
        for ev in conn.receive_data(d):
            if isinstance(ev, h2.events.TrailersReceived):
                s.close()
                return dict(ev.headers).get(b"grpc-status") == b"0"
        s.sendall(conn.data_to_send())
    s.close()
    return False


class Cases:
    def __init__(self, pid, keystore):
        self.pid = pid
        self.failed = False
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(keystore, "server.crt"), os.path.join(keystore, "server.key"))
        self.plain = Backend(33332)
        self.tls = Backend(33333, tls)

    def check(self, name, ok, detail=""):
        print(("ok " if ok else "FAIL ") + name + (": " + detail if detail else ""), flush=True)
        if not ok:
            self.failed = True

    # Shapes that could make the daemon and a back-end disagree about where
    # a request ends. Each is refused with its fixed answer and never
    # reaches the back-end, or reaches it in one framing only.
    def smuggling(self):
        refused = [
            ("duplicate lengths", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc",
             BAD_REQUEST),
            ("length list", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 30\r\n\r\nabc", BAD_REQUEST),
            ("obs-fold", b"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n Transfer-Encoding: chunked\r\n\r\n", BAD_REQUEST),
            ("folded te", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
             BAD_REQUEST),
            ("te gzip,chunked", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
             b"HTTP/1.1 501 Not Implemented" + ERROR_HEADERS + b"Unsupported transfer encoding"),
            ("te chunked twice",
             b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             b"HTTP/1.1 501 Not Implemented" + ERROR_HEADERS + b"Unsupported transfer encoding"),
            ("te with vertical tab", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \x0bchunked\r\n\r\n0\r\n\r\n",
             None),
            ("space before colon", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
             with_text(400, b"Bad Request", b"invalid header name")),
            ("nul in value", b"GET / HTTP/1.1\r\nHost: a\r\nX-A: a\x00b\r\n\r\n",
             with_text(400, b"Bad Request", b"invalid header value")),
            ("nul in name", b"GET / HTTP/1.1\r\nHost: a\r\nX-\x00A: b\r\n\r\n",
             with_text(400, b"Bad Request", b"invalid header name")),
            ("bare cr in value", b"GET / HTTP/1.1\r\nHost: a\r\nX-A: a\rContent-Length: 5\r\n\r\n",
             with_text(400, b"Bad Request", b"invalid header value")),
            ("nul in target", b"GET /a\x00b HTTP/1.1\r\nHost: a\r\n\r\n", BAD_REQUEST),
            ("two hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", BAD_REQUEST),
        ]
        self.plain.take()  # what earlier cases sent is not this case's
        for name, req, want in refused:
            got = raw(3000, req)
            if want is None:
                ok = got.startswith(b"HTTP/1.1 400 ") or got.startswith(b"HTTP/1.1 501 ")
            else:
                ok = got == want
            self.check("smuggling " + name, ok, repr(got[:200]))
        self.check("smuggling refused never forwarded", not self.plain.take())

        # Accepted shapes: exactly one framing reaches the back-end, and the
        # bytes behind the first request are a request of their own, except
        # behind a request framed both ways, after which the connection
        # closes.
        accepted = [
            ("length and chunked",
             b"POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 30\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"3\r\nabc\r\n0\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 1),
            ("same length twice",
             b"POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"
             b"GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 2),
            ("bare lf line ends", b"GET /a HTTP/1.1\nHost: a\nX-A: 1\n\nGET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 2),
            ("http/1.0 te ignored", b"POST /a HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 1),
        ]
        for name, req, n in accepted:
            got = raw(3000, req)
            seen = self.plain.take()
            ok = got.count(b" 200 OK\r\n") == n and len(seen) == n
            for head, body in seen:
                lower = head.lower()
                lines = head[:-4].split(b"\r\n")
                framing = (b"\r\ncontent-length:" in lower) + (b"\r\ntransfer-encoding:" in lower)
                ok = ok and framing <= 1 and lower.count(b"\r\ncontent-length:") <= 1
                ok = ok and all(b"\n" not in l and b"\r" not in l for l in lines)
            self.check("smuggling " + name, ok, repr(got[:120]) + " " + repr([h for h, _ in seen]))

    def backend_dies_mid_body(self):
        served()  # the pooled back-end connection is part of the baseline
        before = settle_fds(self.pid, 0, 0)
        s = socket.create_connection((HOST, 3000), timeout=5)
        s.sendall(b"GET /die HTTP/1.1\r\nHost: a\r\n\r\n")
        got = b""
        try:
            while True:
                d = s.recv(65536)
                if not d:
                    break
                got += d
        except socket.timeout:
            got += b"<timeout>"
        except ConnectionResetError:
            pass
        s.close()
        after = settle_fds(self.pid, before)
        # Whatever part of the answer left, the client must see it cut short:
        # the connection closes before the announced length is complete.
        self.check("backend dies mid-body", not got.endswith(b"<timeout>") and len(got) < 100000
                   and after <= before and served(),
                   f"{len(got)} bytes, fds {before} -> {after}")

    def client_leaves_unanswered(self):
        before = settle_fds(self.pid, 0, 0)
        s = socket.create_connection((HOST, 3000), timeout=5)
        s.sendall(b"GET /never HTTP/1.1\r\nHost: a\r\n\r\n")
        # The client leaves once its request is at the back-end.
        arrived = self.plain.has_event("received", "/never", wait=5)
        s.close()
        closed = self.plain.has_event("closed", "/never")
        after = settle_fds(self.pid, before)
        self.check("client leaves an unanswered exchange", arrived and closed and after <= before,
                   f"backend received={arrived} closed={closed}, fds {before} -> {after}")

    def client_vanishes_in_tunnel(self):
        before = settle_fds(self.pid, 0, 0)
        s = socket.create_connection((HOST, 3000), timeout=5)
        s.sendall(b"GET /upgrade HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
        head = s.recv(65536)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # a reset, as when the client's host goes away
        closed = self.plain.has_event("closed", "/upgrade")
        after = settle_fds(self.pid, before)
        self.check("client vanishes during a tunnel", head.startswith(b"HTTP/1.1 101 ") and closed and after <= before,
                   f"backend closed={closed}, fds {before} -> {after}")

    def h2_reset_mid_answer(self):
        s, conn = h2_client(443, tls=True)
        req = lambda p: [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"), (":path", p)]
        conn.send_headers(1, req("/stream"), end_stream=True)
        conn.send_headers(3, req("/stream-short"), end_stream=True)
        s.sendall(conn.data_to_send())
        got = {1: 0, 3: 0}
        ended, reset_sent, other_reset = set(), False, False
        end = time.time() + 10
        while time.time() < end and 3 not in ended:
            d = s.recv(65536)
            if not d:
                break
            for ev in conn.receive_data(d):
                if isinstance(ev, h2.events.DataReceived):
                    got[ev.stream_id] += len(ev.data)
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    if ev.stream_id == 1 and not reset_sent:
                        conn.reset_stream(1)
                        reset_sent = True
                elif isinstance(ev, h2.events.StreamEnded):
                    ended.add(ev.stream_id)
                elif isinstance(ev, h2.events.StreamReset) and ev.stream_id == 3:
                    other_reset = True
            s.sendall(conn.data_to_send())
        # The connection still serves a new stream after the reset one.
        conn.send_headers(5, req("/alive"), end_stream=True)
        s.sendall(conn.data_to_send())
        alive = b""
        while time.time() < end and 5 not in ended:
            d = s.recv(65536)
            if not d:
                break
            for ev in conn.receive_data(d):
                if isinstance(ev, h2.events.DataReceived) and ev.stream_id == 5:
                    alive += ev.data
                elif isinstance(ev, h2.events.StreamEnded):
                    ended.add(ev.stream_id)
            s.sendall(conn.data_to_send())
        s.close()
        closed = self.tls.has_event("closed", "/stream", wait=5)
        self.check("h2 stream reset mid-answer ends only that stream",
                   reset_sent and 3 in ended and not other_reset and alive == b"ok" and closed,
                   f"bytes {got}, ended {sorted(ended)}, backend closed={closed}")
        self.tls.take()

    def tls_garbage(self):
        before = settle_fds(self.pid, 0, 0)
        shapes = [os.urandom(4096), b"\x16\x03\x01\x00\x05hello", b"\x16\x03\x01\xff\xff" + os.urandom(300),
                  b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"]
        for g in shapes:
            raw(443, g, timeout=3)
        after = settle_fds(self.pid, before)
        status, body = h2_get(443, True, "/alive")
        self.check("tls handshake garbage", after <= before and status == b"200" and body == b"ok",
                   f"fds {before} -> {after}, then {status} {body!r}")
        self.tls.take()

    def idle_flood(self, count=10000):
        served()
        before_rss, before_fds = rss_kib(self.pid), fd_count(self.pid)
        socks, refused = [], 0
        for _ in range(count):
            try:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex((HOST, 3000))
                socks.append(s)
            except OSError:
                refused += 1
        # Every connection has been accepted once the daemon holds them all.
        end = time.time() + 30
        held = 0
        while held < len(socks) and time.time() < end:
            time.sleep(0.2)
            held = accepted_on(self.pid, 3000)
        rss = rss_kib(self.pid)
        ok_plain = served()
        ok_rpc = grpc_call_works()
        for s in socks:
            s.close()
        end = time.time() + 30
        while accepted_on(self.pid, 3000) and time.time() < end:
            time.sleep(0.2)
        after = accepted_on(self.pid, 3000)
        per_conn = (rss - before_rss) * 1024 // max(held, 1)
        self.check(f"{count} idle connections on port 3000",
                   refused == 0 and held >= count and ok_plain and ok_rpc and after == 0,
                   f"held {held}, RSS {before_rss} -> {rss} KiB ({per_conn} B per connection), "
                   f"still serving {ok_plain}/{ok_rpc}, {after} left after the clients closed")
        print(f"figure idle_connections={held} rss_before_kib={before_rss} rss_held_kib={rss} "
              f"bytes_per_connection={per_conn}", flush=True)

    def _flood(self, port, tls, frame, count):
        """Sends count copies of frame without reading; then whether the
        connection was closed and what RSS did."""
        before = rss_kib(self.pid)
        s, conn = h2_client(port, tls)
        s.settimeout(10)
        batch = frame * 1000
        sent = 0
        try:
            while sent < count:
                s.sendall(batch)
                sent += 1000
        except (OSError, ssl.SSLError):
            pass
        peak = rss_kib(self.pid)
        s.close()
        return sent, before, peak

    def h2_floods(self, count=200000):
        ping = struct.pack(">I", 8)[1:] + b"\x06\x00" + struct.pack(">I", 0) + b"12345678"
        settings = struct.pack(">I", 6)[1:] + b"\x04\x00" + struct.pack(">I", 0) + struct.pack(">HI", 4, 65535)
        for port, tls in ((33330, False), (443, True)):
            for name, frame in (("PING", ping), ("SETTINGS", settings)):
                sent, before, peak = self._flood(port, tls, frame, count)
                alive = grpc_call_works() if port == 33330 else h2_get(443, True, "/alive") == (b"200", b"ok")
                grown = peak - before
                bounded = grown < 64 * 1024 or os.environ.get("DORN_SANITIZED") == "1"
                self.check(f"h2 {name} flood on {port}", alive and bounded,
                           f"{sent} frames sent, RSS {before} -> {peak} KiB, still serving {alive}")
        self.tls.take()


def main():
    pid, keystore, names = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    cases = Cases(pid, keystore)
    for name in names:
        try:
            getattr(cases, name)()
        except Exception as e:  # one broken case must not hide the others
            cases.check(name, False, f"{type(e).__name__}: {e}")
    sys.exit(1 if cases.failed else 0)


if __name__ == "__main__":
    main()
