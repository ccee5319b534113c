"""A raw HTTP/2 peer for the RPC server: what a gRPC stub cannot send.

Usage: raw_h2.py PORT CASE. Exits 0 when the case holds, 1 with a message
otherwise. Talks only to 127.0.0.1.
"""
import socket
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# The server's one SETTINGS entry: MAX_FRAME_SIZE 16384.
SERVER_SETTINGS = bytes.fromhex("000006040000000000" "000500004000")
SCAN = "/com.mavo.zq.dorn.Device/ScanDevice"
WOL = "/com.mavo.zq.dorn.Device/SendWOL"
PORT = 0


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def raw_socket():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until_eof(s, limit=5.0):
    s.settimeout(limit)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def message(payload, flag=0):
    return struct.pack(">BI", flag, len(payload)) + payload


class Client:
    def __init__(self):
        self.sock = raw_socket()
        cfg = h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                        validate_outbound_headers=False, validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=cfg)
        self.conn.initiate_connection()
        self.flush()
        self.streams = {}
        self.goaway = None
        self.closed = False
        self.ping_acks = 0
        self.settings = []
        self.window_updates = []

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self, timeout=5.0):
        """Reads once; False on timeout."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, BlockingIOError):
            return False
        if not data:
            self.closed = True
            return True
        for ev in self.conn.receive_data(data):
            self.on_event(ev)
        self.flush()
        return True

    def on_event(self, ev):
        sid = getattr(ev, "stream_id", None)
        st = self.streams.setdefault(sid, {"headers": None, "trailers": None, "data": b"", "reset": None,
                                           "ended": False}) if sid else None
        if isinstance(ev, h2.events.ResponseReceived):
            st["headers"] = ev.headers
        elif isinstance(ev, h2.events.TrailersReceived):
            st["trailers"] = ev.headers
        elif isinstance(ev, h2.events.DataReceived):
            st["data"] += ev.data
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            st["ended"] = True
        elif isinstance(ev, h2.events.StreamReset):
            st["reset"] = ev.error_code
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.goaway = ev
        elif isinstance(ev, h2.events.PingAckReceived):
            self.ping_acks += 1
        elif isinstance(ev, h2.events.RemoteSettingsChanged):
            self.settings.append({k: v.new_value for k, v in ev.changed_settings.items()})
        elif isinstance(ev, h2.events.WindowUpdated):
            self.window_updates.append((ev.stream_id, ev.delta))

    def start(self, path, headers=(), content_type="application/grpc", end=False):
        sid = self.conn.get_next_available_stream_id()
        hs = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "localhost")]
        if content_type is not None:
            hs.append(("content-type", content_type))
        hs += [("te", "trailers")] + list(headers)
        self.conn.send_headers(sid, hs, end_stream=end)
        self.flush()
        return sid

    def send(self, sid, data, end=True):
        self.conn.send_data(sid, data, end_stream=end)
        self.flush()

    def wait(self, sid, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            st = self.streams.get(sid)
            if st and (st["ended"] or st["reset"] is not None):
                return st
            check(not self.closed, "connection closed while waiting for stream %d" % sid)
            check(time.monotonic() < deadline, "no end of stream %d" % sid)
            self.pump(0.5)

    def call(self, path, body, headers=(), content_type="application/grpc"):
        sid = self.start(path, headers, content_type)
        self.send(sid, body)
        return self.wait(sid)

    def ping(self, n):
        acks = self.ping_acks
        self.conn.ping(struct.pack(">Q", n))
        self.flush()
        deadline = time.monotonic() + 5
        while self.ping_acks == acks and not self.closed and self.goaway is None:
            check(time.monotonic() < deadline, "no PING ack")
            self.pump(0.5)


def status_only(st, code, text):
    """A trailers-only answer: one HEADERS block with END_STREAM."""
    # RST_STREAM NO_ERROR may follow when the request was not finished.
    check(st["reset"] in (None, 0), "stream reset %r" % st["reset"])
    check(st["ended"], "no END_STREAM on the status")
    h = dict(st["headers"] or [])
    check(h.get(":status") == "200", "status %r" % h)
    check(h.get("content-type") == "application/grpc", "content-type %r" % h)
    check(h.get("grpc-status") == str(code), "grpc-status %r, want %d (%r)" % (h.get("grpc-status"), code, h))
    check(h.get("grpc-message") == text, "grpc-message %r, want %r" % (h.get("grpc-message"), text))
    check(st["data"] == b"" and st["trailers"] is None, "body or trailers after a status-only answer")


def ok_call(c):
    st = c.call(SCAN, message(field(1, b"ok")))
    check(st["trailers"] == [("grpc-status", "0")], "trailers %r" % st["trailers"])
    return st


# --- cases -----------------------------------------------------------------

def settings_and_http1():
    s = raw_socket()
    s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nUser-Agent: test\r\n\r\n")
    got = read_until_eof(s)
    check(got == SERVER_SETTINGS, "got %r" % got)


def short_garbage_waits():
    s = raw_socket()
    s.sendall(b"GET / HTTP/1.1\r\n")  # 16 bytes: not yet judged
    s.settimeout(0.5)
    got = b""
    try:
        while len(got) < len(SERVER_SETTINGS):
            got += s.recv(100)
        s.recv(100)
        raise Failure("connection ended before 24 bytes arrived")
    except socket.timeout:
        pass
    check(got == SERVER_SETTINGS, "got %r" % got)
    s.sendall(b"Host: localhost\r\n")
    check(read_until_eof(s) == b"", "more than SETTINGS was sent")


def first_frame_not_settings():
    s = raw_socket()
    s.sendall(PREFACE + bytes.fromhex("000008060000000000") + b"12345678")  # PING first
    got = read_until_eof(s)
    check(got == SERVER_SETTINGS, "got %r" % got)


def gzip_encoding():
    c = Client()
    st = c.call(SCAN, message(b"\x1f\x8b junk", flag=1), headers=[("grpc-encoding", "gzip")])
    status_only(st, 12, 'grpc: Decompressor is not installed for grpc-encoding "gzip"')
    ok_call(c)


def compressed_flag():
    c = Client()
    for extra in ([], [("grpc-encoding", "identity")]):
        st = c.call(SCAN, message(field(1, b"x"), flag=1), headers=extra)
        status_only(st, 13, "grpc: compressed flag set with identity or empty encoding")


def unexpected_payload_format():
    c = Client()
    st = c.call(SCAN, message(field(1, b"x"), flag=2))
    status_only(st, 13, "grpc: received unexpected payload format 2")
    st = c.call(SCAN, message(b"", flag=255))
    status_only(st, 13, "grpc: received unexpected payload format 255")


def malformed_path():
    c = Client()
    status_only(c.call("/com.mavo.zq.dorn.Device", message(b"")), 8,
                'malformed method name: "/com.mavo.zq.dorn.Device"')
    status_only(c.call('/a"b\\c', message(b"")), 8, 'malformed method name: "/a\\"b\\\\c"')
    # The lookups come before the encoding check.
    st = c.call("/x.Y/Z", message(b""), headers=[("grpc-encoding", "gzip")])
    status_only(st, 12, "unknown service x.Y")


def content_type():
    c = Client()
    for ct in ("application/json", "application/grpcx", "text/plain", None):
        st = c.call(SCAN, message(b""), content_type=ct)
        check(st["reset"] == 1, "%r: reset %r" % (ct, st["reset"]))
        check(st["headers"] is None, "%r: headers sent %r" % (ct, st["headers"]))
    for ct in ("application/grpc+proto", "application/grpc;charset=utf-8", "application/grpc+json"):
        st = c.call(SCAN, message(field(1, b"t")), content_type=ct)
        check(st["trailers"] == [("grpc-status", "0")], "%r: %r" % (ct, st))


def bad_timeout():
    c = Client()
    for t in ("abc", "1", "123456789S", "10x", "-1S"):
        st = c.call(SCAN, message(b""), headers=[("grpc-timeout", t)])
        check(st["reset"] == 1 and st["headers"] is None, "%r: %r" % (t, st))
    for t in ("1S", "99999999H", "5n"):
        st = c.call(SCAN, message(field(1, b"t")), headers=[("grpc-timeout", t)])
        check(st["trailers"] == [("grpc-status", "0")], "%r: %r" % (t, st))


def invalid_utf8():
    c = Client()
    st = c.call(SCAN, message(field(1, b"\xff\xfe")))
    status_only(st, 13, "grpc: error unmarshalling request: string field contains invalid UTF-8")
    st = c.call(WOL, message(field(2, b"\xc0\xaf")))
    status_only(st, 13, "grpc: error unmarshalling request: string field contains invalid UTF-8")


def bad_wire_data():
    c = Client()
    st = c.call(SCAN, message(b"\x0a\x10ab"))
    status_only(st, 13, "grpc: error unmarshalling request: cannot parse invalid wire-format data")
    # Unknown fields are carried along and play no part.
    st = c.call(SCAN, message(field(9, b"zz") + field(1, b"t")))
    check(st["trailers"] == [("grpc-status", "0")], "unknown field: %r" % st)


def stream_ends_early():
    c = Client()
    sid = c.start(SCAN, end=True)
    status_only(c.wait(sid), 2, "EOF")
    for body in (b"\x00\x00", message(b"0123456789")[:8]):
        status_only(c.call(SCAN, body), 2, "unexpected EOF")


def too_large_before_body():
    c = Client()
    sid = c.start(SCAN)
    c.send(sid, struct.pack(">BI", 0, 4194305), end=False)  # the prefix alone
    st = c.wait(sid)
    status_only(st, 8, "grpc: received message larger than max (4194305 vs. 4194304)")
    ok_call(c)


def ping_policy_idle():
    c = Client()
    for i in range(3):
        c.ping(i)
        check(c.goaway is None, "GOAWAY after ping %d" % (i + 1))
    c.ping(3)
    deadline = time.monotonic() + 5
    while c.goaway is None:
        check(time.monotonic() < deadline and not c.closed, "no GOAWAY after the fourth ping")
        c.pump(0.5)
    g = c.goaway
    check(g.error_code == 11, "error code %r" % g.error_code)
    check(g.additional_data == b"too_many_pings", "debug data %r" % g.additional_data)
    check(g.last_stream_id == 0, "last stream %r" % g.last_stream_id)
    while not c.closed:
        check(c.pump(5), "connection not closed after GOAWAY")


def ping_policy_after_response():
    c = Client()
    c.ping(0)
    c.ping(1)
    c.ping(2)  # two strikes so far
    ok_call(c)
    for i in range(3):  # the first resets the count, the next two strike
        c.ping(10 + i)
        check(c.goaway is None, "GOAWAY although a response reset the strikes")
    c.ping(20)
    deadline = time.monotonic() + 5
    while c.goaway is None:
        check(time.monotonic() < deadline and not c.closed, "no GOAWAY after the third strike")
        c.pump(0.5)
    check(c.goaway.error_code == 11 and c.goaway.last_stream_id == 1, "GOAWAY %r" % c.goaway)


def response_shape():
    c = Client()
    st = c.call(SCAN, message(field(1, b"host") + field(2, b"hi")), headers=[("grpc-timeout", "10S")])
    check(st["headers"] == [(":status", "200"), ("content-type", "application/grpc")], "headers %r" % st["headers"])
    body = field(1, b"C200") + field(2, b"host|hi|deadline")
    check(st["data"] == message(body), "data %r" % st["data"])
    check(st["trailers"] == [("grpc-status", "0")], "trailers %r" % st["trailers"])
    # A failure status with bytes that need percent-encoding.
    st = c.call(WOL, message(field(2, b"status")))
    status_only(st, 3, "bad mac %C3%A9 100%25")
    # The first SETTINGS the client saw carried MAX_FRAME_SIZE alone.
    check(c.settings and c.settings[0] == {h2.settings.SettingCodes.MAX_FRAME_SIZE: 16384},
          "settings %r" % c.settings)


def window_growth():
    c = Client()
    payload = field(1, b"a" * (4 * 1024 * 1024 - 16))
    data = message(payload)
    sid = c.start(SCAN)
    sent = 0
    deadline = time.monotonic() + 20
    # As a client with a message to send does: all that the windows allow in
    # one write, then what came in. A client that reads between frames acks
    # the server's ping after the first one, and no sample then holds
    # enough of the window for it to grow.
    while sent < len(data):
        check(time.monotonic() < deadline, "request body stalled at %d bytes" % sent)
        wrote = False
        while sent < len(data):
            room = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, len(data) - sent)
            if room <= 0:
                break
            c.conn.send_data(sid, data[sent:sent + room], end_stream=sent + room == len(data))
            sent += room
            wrote = True
        c.flush()
        c.pump(0 if wrote else 1.0)
    st = c.wait(sid, timeout=20)
    check(st["trailers"] == [("grpc-status", "0")], "call %r" % st["trailers"])
    conn_window = 65535 + sum(d for s, d in c.window_updates if s == 0)
    initial = [s[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] for s in c.settings
               if h2.settings.SettingCodes.INITIAL_WINDOW_SIZE in s]
    check(all(w <= 16777216 for w in initial), "stream window above 16 MiB: %r" % initial)
    check(initial and max(initial) > 65535, "windows never grew: %r" % initial)
    check(len(c.settings) >= 2 and h2.settings.SettingCodes.MAX_FRAME_SIZE not in c.settings[1],
          "later SETTINGS %r" % c.settings)
    del conn_window


def quick_handshake_deadline():
    s = raw_socket()
    t0 = time.monotonic()
    got = read_until_eof(s)
    elapsed = time.monotonic() - t0
    check(got == SERVER_SETTINGS, "got %r" % got)
    check(0.3 <= elapsed < 3, "closed after %.2fs" % elapsed)


def read_frame(s):
    head = b""
    while len(head) < 9:
        chunk = s.recv(9 - len(head))
        if not chunk:
            return None
        head += chunk
    length = int.from_bytes(head[:3], "big")
    body = b""
    while len(body) < length:
        chunk = s.recv(length - len(body))
        check(chunk, "cut inside a frame")
        body += chunk
    return head[3], head[4], body


def quick_keepalive_close():
    s = raw_socket()
    s.sendall(PREFACE + bytes.fromhex("000000040000000000"))
    s.settimeout(3)
    t0 = time.monotonic()
    ping_at = None
    while True:
        f = read_frame(s)
        if f is None:
            break
        if f[0] == 6 and not f[1] & 1:
            ping_at = time.monotonic() - t0
    end = time.monotonic() - t0
    check(ping_at is not None and ping_at >= 0.25, "keep-alive PING at %r" % ping_at)
    check(end - ping_at >= 0.25, "closed %.2fs after the PING" % (end - ping_at))


def quick_keepalive_answered():
    c = Client()  # acknowledges the server's pings by itself
    t0 = time.monotonic()
    while time.monotonic() - t0 < 1.5:
        c.pump(0.1)
        check(not c.closed, "closed although the pings were answered")
    ok_call(c)


if __name__ == "__main__":
    PORT = int(sys.argv[1])
    try:
        globals()[sys.argv[2]]()
    except Failure as e:
        print("FAIL %s: %s" % (sys.argv[2], e))
        sys.exit(1)
