#!/usr/bin/env python3
"""The bench's far end, in the kit's internet namespace: one process, a thread per connection.

    peer.py --listen ADDR

Ports: 5001 bulk ("D": sends until the client closes; "U" and a 20-byte count line: reads that
many bytes, then answers the count as a text line), 5002 a client-first service (an 8-byte request gets an 8-byte
answer, then the next), 5003 a server-first service (a greeting line at once, as mail and file
transfer servers do). Every socket has Nagle's algorithm off, as the services it stands for
answer small requests at once.
"""
import argparse
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "netkit"))
import fake_node  # noqa: E402

CHUNK = bytes(1 << 20)


def read_exact(c, n):
    """n bytes, or None when the stream ends first."""
    try:
        return fake_node.read_exact(c, n)
    except EOFError:
        return None


def bulk(c):
    mode = c.recv(1)
    if mode == b"D":
        try:
            while True:
                c.sendall(CHUNK)
        except OSError:
            return
    elif mode == b"U":
        # The client names the byte count first: a proxy need not carry a half-close.
        head = read_exact(c, 20)
        if head is None:
            return
        want = int(head.split(b"\n", 1)[0])
        buf = bytearray(1 << 20)
        total = 0
        while total < want:
            n = c.recv_into(buf, min(len(buf), want - total))
            if not n:
                break
            total += n
        c.sendall(b"%d\n" % total)


def requests(c):
    while read_exact(c, 8) is not None:
        c.sendall(b"answer!\n")


def greeting(c):
    c.sendall(b"220 bench\r\n")
    while c.recv(4096):
        pass


def serve(addr, port, handler):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(256)
    while True:
        c, _ = s.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def run(c=c):
            try:
                handler(c)
            except OSError:
                pass
            finally:
                c.close()
        threading.Thread(target=run, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    a = ap.parse_args()
    for port, handler in ((5001, bulk), (5002, requests), (5003, greeting)):
        threading.Thread(target=serve, args=(a.listen, port, handler), daemon=True).start()
    print("peer ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
