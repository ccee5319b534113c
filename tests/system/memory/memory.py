#!/usr/bin/env python3
"""HTTP/2 clients that try to make a running dornd hold memory, from inside
its private namespace.

Usage: memory.py DORND_PID KEYSTORE_DIR CASE...

The script plays the back-end of port 443 (TLS, 33333) itself. Every case
prints one line "ok <case> ..." or "FAIL <case>: ..." and one "figure" line
with what the daemon's resident memory did; the exit status is 1 when one
failed. With DORN_SANITIZED=1 the cases run without bounds on memory. All
traffic stays on 127.0.0.1.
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
import hpack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
from faults import Backend, rss_kib, tls_client  # noqa: E402

HOST = "127.0.0.1"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20
REFUSED_STREAM = 7
SANITIZED = os.environ.get("DORN_SANITIZED") == "1"
MIB = 1024 * 1024
LARGE = 512 * 1024  # one answer of /large
NIC_LIST = "/com.mavo.zq.dorn.Device/GetNICList"


class LargeBackend(Backend):
    """The faults back-end, with /large answering LARGE bytes at once."""

    def _answer(self, c, path):
        if path == "/large":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % LARGE + b"x" * LARGE)
            return True
        return super()._answer(c, path)

    def count(self, what, path):
        with self.lock:
            return self.events.count((what, path))


def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def hpack_int(n, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if n < limit:
        return bytes([first | n])
    out, n = bytearray([first | limit]), n - limit
    while n >= 128:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out) + bytes([n])


def hpack_str(s):
    return hpack_int(len(s), 7) + s


def request_head(path, method_index=2):
    """:method GET (or the static entry given), :scheme https, :path and
    :authority, without touching the dynamic table."""
    return (bytes([0x80 | method_index]) + b"\x87" + b"\x04" + hpack_str(path) + b"\x01" +
            hpack_str(b"localhost"))


class RawH2:
    """One client connection spoken frame by frame, so that it can send what
    a client library would refuse to. Answers' header blocks are decoded."""

    def __init__(self, sock, settings=b""):
        self.s = sock
        self.buf = b""
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 30
        self.status = {}     # stream -> :status
        self.body = {}       # stream -> bytes of DATA received
        self.ended = set()   # streams the daemon ended
        self.reset = {}      # stream -> RST_STREAM error code
        self.goaway = None
        self.s.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))

    def send(self, *frames):
        self.s.sendall(b"".join(frames))

    def _read_frame(self):
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            d = self.s.recv(1 << 20)
            if not d:
                return None
            self.buf += d
        n = int.from_bytes(self.buf[:3], "big")
        ftype, flags = self.buf[3], self.buf[4]
        sid = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
        payload, self.buf = self.buf[9:9 + n], self.buf[9 + n:]
        return ftype, flags, sid, payload

    def _header_block(self, flags, sid, payload):
        if flags & PADDED:
            payload = payload[1:len(payload) - payload[0]]
        if flags & PRIORITY:
            payload = payload[5:]
        while not flags & END_HEADERS:
            ftype, flags, _, more = self._read_frame()
            payload += more
        return dict(self.decoder.decode(payload, raw=True))

    def pump(self, done, on_data=None, timeout=20.0):
        """Reads frames until done() holds, the connection ends or timeout."""
        end = time.time() + timeout
        self.s.settimeout(1.0)
        while not done() and time.time() < end:
            try:
                f = self._read_frame()
            except socket.timeout:
                continue
            if f is None:
                return False
            ftype, flags, sid, payload = f
            if ftype == HEADERS:
                fields = self._header_block(flags, sid, payload)
                if b":status" in fields:
                    self.status[sid] = fields[b":status"]
            elif ftype == DATA:
                self.body[sid] = self.body.get(sid, 0) + len(payload)
                if on_data:
                    on_data(sid, len(payload))
            elif ftype == RST_STREAM:
                self.reset[sid] = int.from_bytes(payload[:4], "big")
            elif ftype == SETTINGS and not flags & ACK:
                self.send(frame(SETTINGS, ACK, 0))
            elif ftype == PING and not flags & ACK:
                self.send(frame(PING, ACK, 0, payload))
            elif ftype == GOAWAY:
                self.goaway = int.from_bytes(payload[4:8], "big")
            if ftype in (HEADERS, DATA) and flags & END_STREAM:
                self.ended.add(sid)
        return done()


class Peak:
    """The highest resident size of a process while it runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, rss_kib(pid), True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join()
        return max(self.peak, rss_kib(self.pid))


def rss_back_to(pid, level_kib, slack_kib, wait=6.0):
    """The resident size once it is within slack of level (or the last seen):
    the daemon hands freed memory back a moment after its connections end."""
    end = time.time() + wait
    rss = rss_kib(pid)
    while rss > level_kib + slack_kib and time.time() < end:
        time.sleep(0.2)
        rss = rss_kib(pid)
    return rss


def steady_rss(pid, wait=15.0):
    """The resident size once it has stopped growing for half a second."""
    end = time.time() + wait
    last = rss_kib(pid)
    while time.time() < end:
        time.sleep(0.5)
        now = rss_kib(pid)
        if abs(now - last) < 256:
            return now
        last = now
    return last


class Cases:
    def __init__(self, pid, keystore):
        self.pid = pid
        self.failed = False
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(keystore, "server.crt"), os.path.join(keystore, "server.key"))
        self.backend = LargeBackend(33333, tls)

    def check(self, name, ok, detail=""):
        print(("ok " if ok else "FAIL ") + name + (": " + detail if detail else ""), flush=True)
        if not ok:
            self.failed = True

    def bounded(self, grown_kib, limit_kib):
        return SANITIZED or grown_kib < limit_kib

    # One HEADERS frame of 16 KiB per stream: a literal that enters a 4,000
    # byte field into the decoder's table, then 12,000 one-byte references
    # to it, about 46 MiB of fields. Each stream is answered 431 and never
    # forwarded; the connection goes on serving.
    def hpack_bomb(self, streams=2, refs=12000):
        before = rss_kib(self.pid)
        peak = Peak(self.pid)
        s = tls_client(443, ["h2"])
        c = RawH2(s)
        bomb = b"\x40" + hpack_str(b"x-bomb") + hpack_str(b"v" * 4000) + b"\xbe" * refs
        ids = [1 + 2 * i for i in range(streams)]
        for sid in ids:
            c.send(frame(HEADERS, END_HEADERS | END_STREAM, sid, request_head(b"/bomb") + bomb))
        answered = c.pump(lambda: all(i in c.ended or i in c.reset for i in ids))
        alive_id = ids[-1] + 2
        c.send(frame(HEADERS, END_HEADERS | END_STREAM, alive_id, request_head(b"/alive")))
        alive = c.pump(lambda: alive_id in c.ended)
        held = peak.stop() - before
        s.close()
        after = rss_back_to(self.pid, before, 4096)
        forwarded = [h for h, _ in self.backend.take() if b" /bomb " in h]
        statuses = [c.status.get(i) for i in ids]
        self.check("hpack bomb answered 431, never forwarded, connection kept",
                   answered and statuses == [b"431"] * streams and not forwarded and alive
                   and c.status.get(alive_id) == b"200" and c.body.get(alive_id) == 2,
                   f"statuses {statuses}, resets {c.reset}, forwarded {len(forwarded)}, "
                   f"then {c.status.get(alive_id)}")
        self.check("hpack bomb memory", self.bounded(held, 32 * 1024) and self.bounded(after - before, 4096),
                   f"RSS {before} KiB, +{held} KiB while served, {after} KiB after close")
        print(f"figure hpack_bomb streams={streams} rss_before_kib={before} rss_peak_growth_kib={held} "
              f"rss_after_close_kib={after}", flush=True)

    # A client that announces a stream window of 0, asks for many long
    # answers and reads none of them: the daemon stops reading from the
    # back-ends once the connection's budget is queued. Then the client
    # opens its windows and every answer arrives whole.
    def unread_answers(self, streams=250):
        self.backend.take()
        before = rss_kib(self.pid)
        s = tls_client(443, ["h2"])
        c = RawH2(s, settings=struct.pack(">HI", 4, 0))
        enc = hpack.Encoder()
        head = [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"), (":path", "/large")]
        ids = [1 + 2 * i for i in range(streams)]
        c.send(*(frame(HEADERS, END_HEADERS | END_STREAM, sid, enc.encode(head)) for sid in ids))
        end = time.time() + 20
        while self.backend.count("received", "/large") < streams and time.time() < end:
            time.sleep(0.1)
        reached = self.backend.count("received", "/large")
        held = steady_rss(self.pid) - before

        c.send(*(frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", LARGE)) for sid in ids),
               frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", streams * LARGE)))

        # From now on a reader: what arrives is credited again (the end of
        # a stream may come behind its last bytes, once the window allows).
        def reopen(sid, n):
            if n:
                c.send(frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", n)))

        whole = c.pump(lambda: all(i in c.ended for i in ids), on_data=reopen, timeout=60)
        sizes = {c.body.get(i, 0) for i in ids}
        s.close()
        after = rss_back_to(self.pid, before, 8192)
        self.check("unread answers on one connection", reached == streams and whole and sizes == {LARGE},
                   f"{reached} requests reached the back-end, all ended {whole}, body sizes {sorted(sizes)[:4]}")
        self.check("unread answers memory", self.bounded(held, 64 * 1024) and self.bounded(after - before, 8192),
                   f"RSS {before} KiB, +{held} KiB held, {after} KiB after close")
        print(f"figure unread_answers streams={streams} rss_before_kib={before} rss_held_kib={held} "
              f"per_stream_b={held * 1024 // streams} rss_after_close_kib={after}", flush=True)
        self.backend.take()

    # Calls on the RPC port that each send most of a 4 MiB message and never
    # finish it: the daemon stops granting the connection credit once its
    # budget is held. A complete call on the same connection still works.
    def unfinished_messages(self, streams=200):
        before = rss_kib(self.pid)
        peak = Peak(self.pid)
        s = socket.create_connection((HOST, 33330), timeout=10)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        head = [(":method", "POST"), (":scheme", "http"), (":authority", "x"), (":path", NIC_LIST),
                ("content-type", "application/grpc"), ("te", "trailers")]
        message = 4 * MIB
        left = {}
        for _ in range(streams):
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, head)
            left[sid] = 5 + message - 1  # one byte short
        prefix = b"\x00" + struct.pack(">I", message)
        chunk = b"\x00" * 16384
        refused, sent, stalled_since = set(), 0, None
        s.settimeout(0.02)
        while left:
            progress = False
            for sid in list(left):
                n = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, left[sid])
                if n <= 0:
                    continue
                first = left[sid] == 5 + message - 1
                conn.send_data(sid, (prefix + chunk)[:n] if first else chunk[:n])
                left[sid] -= n
                sent += n
                progress = True
                if left[sid] == 0:
                    del left[sid]
            s.sendall(conn.data_to_send())
            try:
                for ev in conn.receive_data(s.recv(1 << 20)):
                    if isinstance(ev, h2.events.StreamReset):
                        refused.add(ev.stream_id) if ev.error_code == REFUSED_STREAM else None
                        left.pop(ev.stream_id, None)
            except socket.timeout:
                pass
            s.sendall(conn.data_to_send())
            if progress:
                stalled_since = None
            elif stalled_since is None:
                stalled_since = time.time()
            elif time.time() - stalled_since > 1.0:
                break
        held = steady_rss(self.pid, wait=5) - before

        # A whole call behind the unfinished ones is answered.
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, head)
        conn.send_data(sid, b"\x00\x00\x00\x00\x00", end_stream=True)
        s.sendall(conn.data_to_send())
        status, end = None, time.time() + 10
        s.settimeout(1.0)
        while status is None and time.time() < end:
            try:
                d = s.recv(1 << 20)
            except socket.timeout:
                continue
            if not d:
                break
            for ev in conn.receive_data(d):
                if isinstance(ev, h2.events.TrailersReceived) and ev.stream_id == sid:
                    status = dict(ev.headers).get(b"grpc-status")
            s.sendall(conn.data_to_send())
        peak_growth = peak.stop() - before
        s.close()
        after = rss_back_to(self.pid, before, 8192)
        self.check("unfinished messages on the RPC port", status == b"0",
                   f"{sent // MIB} MiB sent, {len(refused)} streams refused, then grpc-status {status}")
        self.check("unfinished messages memory",
                   self.bounded(peak_growth, 128 * 1024) and self.bounded(after - before, 8192),
                   f"RSS {before} KiB, +{held} KiB held, peak +{peak_growth} KiB, {after} KiB after close")
        print(f"figure unfinished_messages streams={streams} sent_mib={sent // MIB} refused={len(refused)} "
              f"rss_before_kib={before} rss_held_kib={held} rss_peak_growth_kib={peak_growth} "
              f"rss_after_close_kib={after}", flush=True)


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
