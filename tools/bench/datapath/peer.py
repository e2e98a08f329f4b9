#!/usr/bin/env python3
"""The bench's far end, in the kit's internet namespace: one process, a thread per connection.

    peer.py --listen ADDR

Ports: 5001 bulk ("D": sends until the client closes; "U": reads until the end, then answers
the byte count as a text line), 5002 a client-first service (an 8-byte request gets an 8-byte
answer, then the next), 5003 a server-first service (a greeting line at once, as mail and file
transfer servers do). Every socket has Nagle's algorithm off, as the services it stands for
answer small requests at once.
"""
import argparse
import socket
import threading

CHUNK = bytes(1 << 20)


def bulk(c):
    mode = c.recv(1)
    if mode == b"D":
        try:
            while True:
                c.sendall(CHUNK)
        except OSError:
            return
    elif mode == b"U":
        buf = bytearray(1 << 20)
        total = 0
        while True:
            n = c.recv_into(buf)
            if not n:
                break
            total += n
        c.sendall(b"%d\n" % total)


def requests(c):
    while True:
        got = b""
        while len(got) < 8:
            part = c.recv(8 - len(got))
            if not part:
                return
            got += part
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
