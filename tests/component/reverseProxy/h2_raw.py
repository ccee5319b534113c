#!/usr/bin/python3
"""Raw HTTP/2 frames over TLS against a listener on 127.0.0.1, for the
checks that ordinary clients hide. Usage: h2_raw.py COMMAND PORT [ARGS]."""
import socket
import ssl
import struct
import sys
import time
import warnings

warnings.simplefilter("ignore")  # TLS 1.1 is deprecated, and that is the point

MAGIC = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def connect(port, version=None, ciphers=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    if ciphers:
        ctx.set_ciphers(ciphers)
    if version:
        v = {"1.1": ssl.TLSVersion.TLSv1_1, "1.2": ssl.TLSVersion.TLSv1_2}[version]
        ctx.minimum_version = v
        ctx.maximum_version = v
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    assert s.selected_alpn_protocol() == "h2", s.selected_alpn_protocol()
    return s


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(s):
    head = read_exact(s, 9)
    if head is None:
        return None
    length = int.from_bytes(head[0:3], "big")
    ftype, flags = head[3], head[4]
    stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
    payload = read_exact(s, length) if length else b""
    return ftype, flags, stream, payload


def closed_within(s, seconds):
    """Reads until the server closes; the seconds it took, or None."""
    s.settimeout(seconds)
    start = time.monotonic()
    try:
        while True:
            if not s.recv(4096):
                return time.monotonic() - start
    except (socket.timeout, TimeoutError):
        return None
    except (ConnectionResetError, ssl.SSLError, OSError):
        return time.monotonic() - start


def main():
    cmd, port = sys.argv[1], int(sys.argv[2])
    if cmd == "first-frames":
        # The listener speaks first: its two opening frames, before any
        # byte from us.
        s = connect(port)
        for _ in range(2):
            ftype, flags, stream, payload = read_frame(s)
            print(ftype, flags, stream, payload.hex())
    elif cmd == "no-settings":
        s = connect(port)
        s.sendall(MAGIC)
        took = closed_within(s, 5)
        print("closed after %.1f" % took if took is not None else "still open")
    elif cmd == "bad-preface":
        s = connect(port)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        took = closed_within(s, 5)
        print("closed" if took is not None else "still open")
    elif cmd == "floor":
        s = connect(port, sys.argv[3], sys.argv[4])
        while True:
            f = read_frame(s)
            if f is None:
                print("closed without GOAWAY")
                return
            ftype, flags, stream, payload = f
            if ftype == 7:
                last, code = struct.unpack(">II", payload[:8])
                print("GOAWAY", code, payload[8:].decode())
                return
    elif cmd == "frames":
        # Our preface and an empty SETTINGS, then the given raw frames; what
        # comes back of the kinds that end things.
        s = connect(port)
        s.sendall(MAGIC + frame(4, 0, 0, b"") + bytes.fromhex(sys.argv[3]))
        report(s)
    elif cmd == "bad-header":
        # A request with an upper-case field name, then a good one on the
        # same connection.
        import hpack
        enc = hpack.Encoder()
        good = [(":method", "GET"), (":path", "/hello"), (":scheme", "https"), (":authority", "x")]
        s = connect(port)
        s.sendall(MAGIC + frame(4, 0, 0, b"")
                  + frame(1, 5, 1, enc.encode(good + [("X-Upper", "v")], huffman=False))
                  + frame(1, 5, 3, enc.encode(good, huffman=False)))
        report(s, until_stream=3)
    elif cmd == "read-one-of":
        read_one_of(connect(port), int(sys.argv[3]))
    elif cmd == "header-lists":
        header_lists(connect(port), int(sys.argv[3]))
    elif cmd == "reset-one":
        reset_one(connect(port))
    else:
        raise SystemExit("unknown command " + cmd)


def read_one_of(s, count):
    """Announces stream windows of 0, asks for /big on count streams, and
    once every answer has begun opens the window of the first stream only.
    Prints how many body bytes that stream brought."""
    import hpack
    enc = hpack.Encoder()
    head = [(":method", "GET"), (":path", "/big"), (":scheme", "https"), (":authority", "x")]
    s.sendall(MAGIC + frame(4, 0, 0, struct.pack(">HI", 4, 0))
              + b"".join(frame(1, 5, 1 + 2 * i, enc.encode(head)) for i in range(count)))
    s.settimeout(10)
    begun, got = set(), 0
    while len(begun) < count:
        ftype, flags, stream, payload = read_frame(s)
        if ftype == 1:
            begun.add(stream)
        elif ftype == 4 and not flags & 1:
            s.sendall(frame(4, 1, 0, b""))
    time.sleep(0.3)  # the others fill their queues meanwhile
    s.sendall(frame(8, 0, 1, struct.pack(">I", 1 << 24)) + frame(8, 0, 0, struct.pack(">I", 1 << 24)))
    while True:
        ftype, flags, stream, payload = read_frame(s)
        if ftype == 0 and stream == 1:
            got += len(payload)
            if flags & 1:
                break
        elif ftype == 3 and stream == 1:
            break
    print(got)


def reset_one(s):
    """Asks for /hold on stream 1 and, once its answer's body has begun,
    resets that stream (CANCEL) and asks for /fast on stream 3 of the same
    connection; reads that answer whole, then pings. Prints what stream 3
    and the ping brought, and every RST_STREAM or GOAWAY that came."""
    import hpack
    enc, dec = hpack.Encoder(), hpack.Decoder()

    def get(path):
        return enc.encode([(":method", "GET"), (":path", path), (":scheme", "https"), (":authority", "x")])

    s.sendall(MAGIC + frame(4, 0, 0, b"") + frame(1, 5, 1, get("/hold")))
    s.settimeout(10)
    status, body, reset, pinged = None, b"", False, False
    while not pinged:
        f = read_frame(s)
        if f is None:
            print("closed")
            break
        ftype, flags, stream, payload = f
        if ftype == 4 and not flags & 1:
            s.sendall(frame(4, 1, 0, b""))
        elif ftype == 1 and stream == 3:
            status = dict(dec.decode(payload)).get(":status")
        elif ftype == 1:
            dec.decode(payload)  # keeps the decoder's table in step
        elif ftype == 0 and stream == 1 and not reset:
            reset = True
            s.sendall(frame(3, 0, 1, struct.pack(">I", 8)) + frame(1, 5, 3, get("/fast")))
        elif ftype == 0 and stream == 3:
            body += payload
            if flags & 1:
                s.sendall(frame(6, 0, 0, b"dornping"))
        elif ftype == 3:
            print("RST_STREAM", stream, int.from_bytes(payload, "big"))
        elif ftype == 6 and flags & 1:
            pinged = payload == b"dornping"
        elif ftype == 7:
            print("GOAWAY", int.from_bytes(payload[4:8], "big"))
            break
    print("stream 3", status, body.decode(errors="replace"))
    print("ping", "answered" if pinged else "unanswered")


def hpack_int(n, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if n < limit:
        return bytes([first | n])
    out, n = bytearray([first | limit]), n - limit
    while n >= 128:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out) + bytes([n])


def literal(name, value, first=0x00):
    """A field with a new name, not indexed (first=0x40: entered into the
    decoder's table)."""
    return bytes([first]) + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def header_block(s, stream, block, end_stream):
    """HEADERS (and CONTINUATION) frames of at most 1 MiB, the listener's
    announced frame size."""
    pieces = [block[i:i + 1048576] for i in range(0, len(block), 1048576)]
    out = b""
    for i, piece in enumerate(pieces):
        flags = (0x4 if i == len(pieces) - 1 else 0) | (0x1 if end_stream and i == 0 else 0)
        out += frame(1 if i == 0 else 9, flags, stream, piece)
    s.sendall(out)


def header_lists(s, limit):
    """Requests whose header lists (name + value + 32 per field) are just at
    the limit, one byte past it, far past it by references into the HPACK
    table, and trailers past it; then a plain request. Prints how each
    stream ended."""
    import hpack
    s.sendall(MAGIC + frame(4, 0, 0, b""))
    # The listener's frame size holds once we have acknowledged its SETTINGS.
    while read_frame(s)[0] != 4:
        pass
    s.sendall(frame(4, 1, 0, b""))
    # :method GET, :scheme https, :path /hello, :authority x: 172 bytes.
    get = b"\x82\x87" + literal(b":path", b"/hello") + literal(b":authority", b"x")
    post = b"\x83\x87" + literal(b":path", b"/echo") + literal(b":authority", b"x")

    def fill(total, name=b"x-fill"):
        # Fields of at most 60,000 bytes (nghttp2 refuses one of 64 KiB).
        out, left = b"", total
        while left > 60000 + 2 * (len(name) + 32):
            out += literal(name, b"f" * 60000)
            left -= 60000 + len(name) + 32
        return out + literal(name, b"f" * (left - len(name) - 32))

    header_block(s, 1, get + fill(limit - 172), True)
    header_block(s, 3, get + fill(limit + 1 - 172), True)
    # 4,038 bytes in the table, then 300 one-byte references to it.
    header_block(s, 5, get + literal(b"x-bomb", b"b" * 4000, 0x40) + b"\xbe" * 300, True)
    header_block(s, 7, post, False)
    s.sendall(frame(0, 0, 7, b"abc"))
    header_block(s, 7, fill(limit + 1, b"x-trailer"), True)
    header_block(s, 9, get, True)
    dec = hpack.Decoder()
    ended = {}
    s.settimeout(5)
    while len(ended) < 5:
        f = read_frame(s)
        if f is None:
            break
        ftype, flags, stream, payload = f
        if ftype == 1:
            fields = dict(dec.decode(payload))
            ended.setdefault(stream, fields.get(":status"))
        elif ftype == 3:
            ended[stream] = "RST_STREAM %d" % int.from_bytes(payload, "big")
    for stream in sorted(ended):
        print(stream, ended[stream])


def frame(ftype, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + stream.to_bytes(4, "big") + payload


def report(s, until_stream=None):
    s.settimeout(3)
    try:
        while True:
            f = read_frame(s)
            if f is None:
                print("closed")
                return
            ftype, flags, stream, payload = f
            if ftype == 7:
                print("GOAWAY", int.from_bytes(payload[4:8], "big"))
            elif ftype == 3:
                print("RST_STREAM", stream, int.from_bytes(payload, "big"))
            elif ftype == 1 and stream == until_stream:
                print("HEADERS", stream)
                return
    except (socket.timeout, TimeoutError):
        print("timeout")


if __name__ == "__main__":
    main()
