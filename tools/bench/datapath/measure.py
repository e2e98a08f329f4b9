#!/usr/bin/env python3
"""One measurement from the client's namespace, printed as one JSON line.

    measure.py ADDR [--socks HOST:PORT] [--flows N] down|up SECONDS
    measure.py ADDR [--socks HOST:PORT] first-client|first-server|rtt COUNT

down: bulk bytes per second over one connection for SECONDS; up: the same for --up-bytes. With
--flows N, N connections at once (the download each for SECONDS, the upload --up-bytes / N
each), the figure their total over the time from the first start to the last end. first-client: milliseconds
from the start of the connect to the first byte of the answer to an 8-byte request (median of
COUNT fresh connections). first-server: the same to the first byte of a greeting the server
sends unasked. rtt: milliseconds per 8-byte request and answer on one open connection (median
of COUNT). With --socks the connection goes through that SOCKS5 proxy (no authentication), as
an application set up for a proxy does; the proxy's handshake counts into the first byte.
"""
import argparse
import json
import socket
import statistics
import struct
import threading
import time


def open_to(addr, port, socks):
    if not socks:
        s = socket.create_connection((addr, port), timeout=30)
    else:
        host, sport = socks.rsplit(":", 1)
        s = socket.create_connection((host, int(sport)), timeout=30)
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            raise SystemExit("socks: no method")
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(addr) + struct.pack(">H", port))
        reply = b""
        while len(reply) < 10:
            part = s.recv(10 - len(reply))
            if not part:
                raise SystemExit("socks: closed")
            reply += part
        if reply[1] != 0:
            raise SystemExit("socks: refused %d" % reply[1])
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def down(a):
    s = open_to(a.addr, 5001, a.socks)
    s.sendall(b"D")
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    total = 0
    start = time.monotonic()
    end = start + a.value
    while time.monotonic() < end:
        try:
            n = s.recv_into(view)
        except socket.timeout:
            raise SystemExit("no byte for 30 s after %d bytes" % total)
        if not n:
            break
        total += n
    took = time.monotonic() - start
    s.close()
    return {"bytes": total, "s": took, "mbit": total * 8 / took / 1e6}


def up(a):
    """Sends --up-bytes (the bench takes what the download moved in the same time), then waits
    for the peer's count of what arrived."""
    s = open_to(a.addr, 5001, a.socks)
    want = int(a.up_bytes)
    s.sendall(b"U" + (b"%d\n" % want).ljust(20, b" "))
    chunk = memoryview(bytes(1 << 20))
    start = time.monotonic()
    sent = 0
    while sent < want:
        n = min(len(chunk), want - sent)
        s.sendall(chunk[:n])
        sent += n
    line = b""
    while not line.endswith(b"\n"):
        part = s.recv(64)
        if not part:
            break
        line += part
    took = time.monotonic() - start
    total = int(line or 0)
    s.close()
    return {"bytes": total, "s": took, "mbit": total * 8 / took / 1e6}


def flows(a, one):
    """`one` over --flows connections at once, started together; their bytes summed over the
    span from the start to the last one's end."""
    if a.flows == 1:
        return one(a)
    part = argparse.Namespace(**vars(a))
    part.up_bytes = a.up_bytes / a.flows
    results, errors = [None] * a.flows, []
    go = threading.Barrier(a.flows + 1)

    def run(i):
        go.wait()
        try:
            results[i] = one(part)
        except BaseException as e:  # noqa: B036 - a stalled flow is reported, not lost
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(a.flows)]
    for t in threads:
        t.start()
    go.wait()
    start = time.monotonic()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    if errors:
        raise SystemExit("%d of %d flows failed: %s" % (len(errors), a.flows, errors[0]))
    total = sum(r["bytes"] for r in results)
    return {"bytes": total, "s": took, "mbit": total * 8 / took / 1e6, "flows": a.flows}


def first(a, port, request):
    times = []
    for _ in range(int(a.value)):
        start = time.monotonic()
        s = open_to(a.addr, port, a.socks)
        if request:
            s.sendall(b"request\n")
        if not s.recv(1):
            raise SystemExit("closed before the first byte")
        times.append((time.monotonic() - start) * 1000)
        s.close()
    return {"ms": statistics.median(times), "all": [round(t, 2) for t in times]}


def rtt(a):
    s = open_to(a.addr, 5002, a.socks)
    times = []
    for _ in range(int(a.value) + 1):
        start = time.monotonic()
        s.sendall(b"request\n")
        got = b""
        while len(got) < 8:
            got += s.recv(8 - len(got))
        times.append((time.monotonic() - start) * 1000)
    s.close()
    return {"ms": statistics.median(times[1:])}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("addr")
    ap.add_argument("--socks")
    ap.add_argument("--up-bytes", type=float, default=1 << 28)
    ap.add_argument("--flows", type=int, default=1)
    ap.add_argument("what", choices=["down", "up", "first-client", "first-server", "rtt"])
    ap.add_argument("value", type=float)
    a = ap.parse_args()
    out = {"down": lambda a: flows(a, down), "up": lambda a: flows(a, up), "rtt": rtt,
           "first-client": lambda a: first(a, 5002, True),
           "first-server": lambda a: first(a, 5003, False)}[a.what](a)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
