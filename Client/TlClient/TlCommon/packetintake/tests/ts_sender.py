#!/usr/bin/env python3
"""Sends a transport-stream file to a UDP address (multicast group or unicast) as the
wall's stream senders do: seven 188-byte packets a datagram, either plain or wrapped in
RTP (payload type 33, 90 kHz time stamps). Written from the wire format, for tests.

  ts_sender.py FILE ADDRESS PORT [--rtp] [--rate DATAGRAMS_PER_S] [--loop] [--ttl N]
               [--iface ADDRESS] [--seconds S]
"""
import argparse
import socket
import struct
import sys
import time

TS_PACKET = 188
PER_DATAGRAM = 7


def datagrams(data):
    step = TS_PACKET * PER_DATAGRAM
    usable = len(data) - len(data) % TS_PACKET
    for off in range(0, usable, step):
        yield data[off:min(off + step, usable)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("address")
    ap.add_argument("port", type=int)
    ap.add_argument("--rtp", action="store_true")
    ap.add_argument("--rate", type=float, default=400.0, help="datagrams a second")
    ap.add_argument("--loop", action="store_true")
    ap.add_argument("--ttl", type=int, default=1)
    ap.add_argument("--iface", default="", help="local address that sends multicast")
    ap.add_argument("--seconds", type=float, default=0.0, help="stop after this long (0: never)")
    ap.add_argument("--ssrc", type=lambda s: int(s, 0), default=0x7E57)
    args = ap.parse_args()

    with open(args.file, "rb") as f:
        data = f.read()
    if len(data) < TS_PACKET or data[0] != 0x47:
        sys.exit("not a transport stream: " + args.file)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, args.ttl)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    if args.iface:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.iface))

    interval = 1.0 / args.rate
    seq = 0
    start = time.monotonic()
    due = start
    while True:
        for d in datagrams(data):
            now = time.monotonic()
            if args.seconds and now - start >= args.seconds:
                return
            if due > now:
                time.sleep(due - now)
            due += interval
            if args.rtp:
                ts = int((time.monotonic() - start) * 90000) & 0xFFFFFFFF
                header = struct.pack(">BBHII", 0x80, 33, seq & 0xFFFF, ts, args.ssrc)
                seq += 1
                d = header + d
            sock.sendto(d, (args.address, args.port))
        if not args.loop:
            return


if __name__ == "__main__":
    main()
