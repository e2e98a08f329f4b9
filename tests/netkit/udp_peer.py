#!/usr/bin/env python3
"""UDP peers in the kit's internet namespace: an echo and a DNS server.

    udp_peer.py --echo ADDR:PORT ... --dns ADDR ... --answer IPV4

Every --echo sends each datagram back unchanged to its sender. Every --dns (port 53) answers an
A question for any name with one record of IPV4 (TTL 60), any other question with no records;
it logs `dns NAME` for each question. Prints "udp ready" once every socket is bound.
"""
import argparse
import socket
import struct
import sys
import threading


def echo(sock):
    while True:
        data, peer = sock.recvfrom(65535)
        sock.sendto(data, peer)


def question(q):
    pos, labels = 12, []
    while pos < len(q) and q[pos]:
        n = q[pos]
        labels.append(q[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    qtype = struct.unpack(">H", q[pos + 1:pos + 3])[0]
    return ".".join(labels), qtype, pos + 5


def dns(sock, answer):
    while True:
        q, peer = sock.recvfrom(4096)
        try:
            name, qtype, end = question(q)
        except (IndexError, struct.error):
            continue
        print("dns %s" % name, flush=True)
        records = b""
        count = 0
        if qtype == 1:
            records = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(answer)
            count = 1
        header = q[:2] + struct.pack(">HHHHH", 0x8180, 1, count, 0, 0)
        sock.sendto(header + q[12:end] + records, peer)


def bound(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--echo", action="append", default=[])
    ap.add_argument("--dns", action="append", default=[])
    ap.add_argument("--answer", default="203.0.113.11")
    a = ap.parse_args()
    for spec in a.echo:
        addr, port = spec.rsplit(":", 1)
        threading.Thread(target=echo, args=(bound(addr, int(port)),), daemon=True).start()
    for addr in a.dns:
        threading.Thread(target=dns, args=(bound(addr, 53), a.answer), daemon=True).start()
    print("udp ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
