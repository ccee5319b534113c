#!/usr/bin/env python3
"""The three calls of dornd's Device service from Python (Debian's python3-grpcio).

usage: device_client.py [--target HOST:PORT] nics [COMMAND]
       device_client.py [--target HOST:PORT] wol IP MAC [PORT]
       device_client.py [--target HOST:PORT] scan HOST MESSAGE

Prints the answer's resCode, then its messages (for nics: one interface a
line, name, IPv4 address and hardware address). A failed call prints its
gRPC status on standard error and exits 1.
"""
import argparse
import json
import sys

import grpc

# Generated from src/grpc/protobuf/systeminfo.proto (see README.md).
import systeminfo_pb2 as pb
import systeminfo_pb2_grpc as pb_grpc


def main():
    parser = argparse.ArgumentParser(description="Calls dornd's Device service.")
    parser.add_argument("--target", default="localhost:33330", help="the daemon's RPC port (%(default)s)")
    calls = parser.add_subparsers(dest="call", required=True)
    nics = calls.add_parser("nics", help="GetNICList: the host's IPv4 addresses")
    nics.add_argument("command", nargs="?", default="list", help="logged by the daemon")
    wol = calls.add_parser("wol", help="SendWOL: the Wake-on-LAN packet for MAC to IP:PORT")
    wol.add_argument("ip")
    wol.add_argument("mac")
    wol.add_argument("port", nargs="?", type=int, default=9)
    scan = calls.add_parser("scan", help="ScanDevice: MESSAGE as one datagram to UDP port 6960 of HOST")
    scan.add_argument("host")
    scan.add_argument("message")
    args = parser.parse_args()

    with grpc.insecure_channel(args.target) as channel:
        device = pb_grpc.DeviceStub(channel)
        try:
            if args.call == "nics":
                answer = device.GetNICList(pb.GetNetworkInterface(command=args.command), timeout=10)
            elif args.call == "wol":
                answer = device.SendWOL(pb.SendWOLRequest(ipAddress=args.ip, macAddress=args.mac, port=args.port),
                                        timeout=10)
            else:
                answer = device.ScanDevice(pb.ScanDeviceRequest(target=args.host, messages=args.message), timeout=10)
        except grpc.RpcError as e:
            print(f"{e.code().name}: {e.details()}", file=sys.stderr)
            return 1

    print(answer.resCode)
    if args.call == "nics":
        # A JSON array of {name, ipAddress, macAddress}; null when there is none.
        for nic in json.loads(answer.messages) or []:
            print(nic["name"], nic["ipAddress"], nic["macAddress"])
    else:
        print(answer.messages)
    return 0


if __name__ == "__main__":
    sys.exit(main())
