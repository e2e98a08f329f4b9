#!/usr/bin/env python3
"""A fake VPN node for the stand-in core's VLESS outbound: TLS with a generated certificate, then
the VLESS request header (version 0, 16-byte user id, add-ons, command 1 = TCP, port, address
type 1 = IPv4 / 2 = name / 3 = IPv6, address). A request with the expected user id is answered
with the response header (0, 0) once the target is connected, then bytes are copied both ways;
an HTTP request gets the disguise site's page (at least 64 bytes, then the connection closes), as
a real node's fallback answers a browser or the client's pre-flight scan; anything else is closed.
One line per request goes to stdout (and --log FILE) so tests can tell which node carried what:
"node ADDR:PORT accepted HOST:PORT", "node ADDR:PORT fallback GET PATH" or "node ADDR:PORT refused ...".
--resolve NAME=ADDR (repeatable) is the node's own resolver for target names; other names go to
the system resolver.

  fake_node.py --listen 203.0.113.5 --port 443 --uuid ID --cert C --key K [--log FILE]
               [--resolve NAME=ADDR ...]
"""
import argparse
import hashlib
import select
import socket
import ssl
import sys
import threading
import uuid as uuidlib

LOG_LOCK = threading.Lock()
HTTP_METHODS = (b"GET ", b"HEAD ", b"POST ")
FALLBACK_BODY = b"<!doctype html><html><head><title>node</title></head><body>It works.</body></html>\n"


def id_bytes(text):
    """A UUID as written, or the name-based id of a short text (as the stand-in derives it)."""
    try:
        if len(text) in (32, 36):
            return uuidlib.UUID(text).bytes
    except ValueError:
        pass
    d = bytearray(hashlib.sha1(b"\0" * 16 + text.encode()).digest()[:16])
    d[6] = (d[6] & 0x0F) | 0x50
    d[8] = (d[8] & 0x3F) | 0x80
    return bytes(d)


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def relay(a, b):
    socks = [a, b]
    open_read = {a: True, b: True}
    try:
        while open_read[a] or open_read[b]:
            ready = [s for s in socks if open_read[s] and isinstance(s, ssl.SSLSocket) and s.pending()]
            if not ready:
                ready, _, _ = select.select([s for s in socks if open_read[s]], [], [], 300)
                if not ready:
                    return
            for s in ready:
                other = b if s is a else a
                try:
                    data = s.recv(65536)
                except (ssl.SSLWantReadError, BlockingIOError):
                    continue
                if data:
                    other.sendall(data)
                    continue
                open_read[s] = False
                try:
                    other.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
    except (OSError, EOFError):
        pass
    finally:
        for s in socks:
            try:
                s.close()
            except OSError:
                pass


def note(args, text):
    line = "node %s:%d %s" % (args.listen, args.port, text)
    with LOG_LOCK:
        print(line, flush=True)
        if args.log:
            with open(args.log, "a") as f:
                f.write(line + "\n")


def fallback(conn, args, head):
    """The disguise site: one page for any request, then the connection closes."""
    request = head
    while b"\r\n\r\n" not in request and len(request) < 8192:
        chunk = conn.recv(4096)
        if not chunk:
            break
        request += chunk
    words = request.split(b"\r\n", 1)[0].split(b" ")
    note(args, "fallback %s %s" % (words[0].decode(errors="replace"),
                                   (words[1] if len(words) > 1 else b"").decode(errors="replace")))
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n" % len(FALLBACK_BODY) + FALLBACK_BODY)
    conn.close()


def serve(conn, args, want_id):
    try:
        conn.settimeout(10)
        head = read_exact(conn, 18)
        if head.startswith(HTTP_METHODS):
            fallback(conn, args, head)
            return
        if head[0] != 0 or head[1:17] != want_id:
            note(args, "refused wrong-id")
            conn.close()
            return
        read_exact(conn, head[17])  # add-ons
        cmd, p1, p2, atyp = read_exact(conn, 4)
        port = (p1 << 8) | p2
        if atyp == 1:
            host = socket.inet_ntoa(read_exact(conn, 4))
        elif atyp == 2:
            host = read_exact(conn, read_exact(conn, 1)[0]).decode()
        elif atyp == 3:
            host = socket.inet_ntop(socket.AF_INET6, read_exact(conn, 16))
        else:
            raise EOFError
        if cmd != 1:
            note(args, "refused command %d" % cmd)
            conn.close()
            return
        try:
            target = socket.create_connection((args.names.get(host, host), port), timeout=5)
        except OSError as e:
            note(args, "failed %s:%d %s" % (host, port, e))
            conn.close()
            return
        target.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        note(args, "accepted %s:%d" % (host, port))
        conn.settimeout(None)
        target.settimeout(None)
        conn.sendall(b"\x00\x00")
        relay(conn, target)
    except (OSError, EOFError, ssl.SSLError):
        try:
            conn.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--uuid", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log")
    ap.add_argument("--resolve", action="append", default=[], metavar="NAME=ADDR")
    args = ap.parse_args()
    args.names = dict(item.split("=", 1) for item in args.resolve)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    want_id = id_bytes(args.uuid)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.listen, args.port))
    srv.listen(64)
    note(args, "ready")
    while True:
        raw, _ = srv.accept()
        # As the real core's server does (Go sets it on every connection): the short replies
        # and relayed pieces go out at once instead of waiting for the peer's delayed ACK.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake runs in the connection's own thread: a peer that connects and says
        # nothing (a REALITY server looking at its dest) must not hold up the others.
        threading.Thread(target=handshake_and_serve, args=(ctx, raw, args, want_id), daemon=True).start()


def handshake_and_serve(ctx, raw, args, want_id):
    try:
        raw.settimeout(10)
        conn = ctx.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    serve(conn, args, want_id)


if __name__ == "__main__":
    sys.exit(main())
