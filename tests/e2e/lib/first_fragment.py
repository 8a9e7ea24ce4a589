#!/usr/bin/env python3
"""Sends the first fragment of a UDP datagram (more-fragments set, offset 0,
no fragment after it) to DST from the namespace it runs in, and prints
"seen" when that fragment left through interface DEV as it was sent, or
"held" when it did not within a second. A host that reassembles IPv4 on its
own output path (connection tracking) holds such a fragment and never sends
it.

    first_fragment.py DEV DST
"""
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
IDENT = 0x7A51


def first_fragment(dst):
    udp = struct.pack("!HHHH", 40000, 9, 8 + 64, 0) + b"\x5a" * 64
    # Length, id and checksum as given; a zero source address is filled in
    # by the kernel (IP_HDRINCL).
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), IDENT, 0x2000, 64, socket.IPPROTO_UDP, 0,
                         bytes(4), socket.inet_aton(dst))
    return header + udp


def main():
    dev, dst = sys.argv[1:3]
    cap = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    cap.bind((dev, 0))
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    raw.sendto(first_fragment(dst), (dst, 0))
    deadline = time.monotonic() + 1.0
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            print("held")
            return
        cap.settimeout(left)
        try:
            pkt = cap.recv(65535)
        except socket.timeout:
            continue
        if len(pkt) < 20 or pkt[0] >> 4 != 4:
            continue
        ident, frag = struct.unpack("!HH", pkt[4:8])
        if ident == IDENT and frag == 0x2000 and pkt[16:20] == socket.inet_aton(dst):
            print("seen")
            return


if __name__ == "__main__":
    main()
