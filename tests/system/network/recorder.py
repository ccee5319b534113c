"""Records the UDP datagrams that reach the given local addresses.

usage: recorder.py OUT READY BIND...

Each BIND is ADDR:PORT or [ADDR]:PORT. One line per datagram, in the order
the kernel received them (by their receive time stamps, across sockets):
"<destination address> <destination port> <length> <payload as hex>". The destination is the one in the datagram's IP header, so a
broadcast shows as such. READY is created once every socket is bound.
"""
import select
import socket
import struct
import sys

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
IPV6_RECVPKTINFO = getattr(socket, "IPV6_RECVPKTINFO", 49)
IPV6_PKTINFO = getattr(socket, "IPV6_PKTINFO", 50)
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def open_socket(address):
    host, _, port = address.rpartition(":")
    if host.startswith("["):
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)
        s.bind((host[1:-1], int(port)))
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        s.bind((host, int(port)))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.setblocking(False)
    return s


def received_at(ancillary):
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", data[:16])
            return sec * 1000000000 + nsec
    return 0


def destination(ancillary):
    for level, kind, data in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            # struct in_pktinfo { int ifindex; in_addr spec_dst; in_addr addr; }
            return socket.inet_ntop(socket.AF_INET, data[8:12])
        if level == socket.IPPROTO_IPV6 and kind == IPV6_PKTINFO:
            return socket.inet_ntop(socket.AF_INET6, data[0:16])
    return "?"


def main():
    out_path, ready_path, addresses = sys.argv[1], sys.argv[2], sys.argv[3:]
    sockets = [open_socket(address) for address in addresses]
    out = open(out_path, "a", buffering=1)
    open(ready_path, "w").close()
    while True:
        readable, _, _ = select.select(sockets, [], [])
        batch = []
        for s in readable:
            while True:
                try:
                    data, ancillary, _, _ = s.recvmsg(65536, 256)
                except BlockingIOError:
                    break
                port = s.getsockname()[1]
                line = "%s %d %d %s\n" % (destination(ancillary), port, len(data), data.hex())
                batch.append((received_at(ancillary), line))
        for _, line in sorted(batch):
            out.write(line)


if __name__ == "__main__":
    main()
