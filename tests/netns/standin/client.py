#!/usr/bin/env python3
"""Client side of the self-tests, run inside the client namespace. Prints one JSON object.
  client.py socks PORT USER PASS HOST DPORT PATH     SOCKS5 (RFC 1928/1929) then HTTP/1.0 GET
  client.py http URL [RANGE [HOST]]                       plain HTTP GET (through the routes of the namespace)
"""
import json
import socket
import struct
import sys
import urllib.request


def socks(port, user, password, host, dport, path):
    out = {"ok": False}
    try:
        s = socket.create_connection(("127.0.0.1", int(port)), timeout=5)
        s.sendall(b"\x05\x01\x02")
        if s.recv(2) != b"\x05\x02":
            out["error"] = "method"
            return out
        u, p = user.encode(), password.encode()
        s.sendall(b"\x01" + bytes([len(u)]) + u + bytes([len(p)]) + p)
        auth = s.recv(2)
        if len(auth) != 2 or auth[1] != 0:
            out["error"] = "auth rejected"
            return out
        h = host.encode()
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(h)]) + h + struct.pack(">H", int(dport)))
        rep = s.recv(10)
        if len(rep) < 2 or rep[1] != 0:
            out["error"] = "rep %r" % rep[1:2]
            return out
        s.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        out["ok"] = data.startswith(b"HTTP/")
        out["reply"] = data.decode(errors="replace")[:2000]
        if not data:
            out["error"] = "closed without reply"
    except ConnectionResetError:
        out["error"] = "reset"
    except socket.timeout:
        out["error"] = "timeout"
    except OSError as e:
        out["error"] = str(e)
    return out


def http(url, rng=None, host=None):
    req = urllib.request.Request(url)
    if rng:
        req.add_header("Range", rng)
    if host:
        req.add_header("Host", host)
    try:
        with urllib.request.urlopen(req, timeout=8) as r:
            body = r.read()
            return {"ok": True, "status": r.status, "length": len(body), "head": body[:200].decode(errors="replace"),
                    "first": list(body[:4]), "content_range": r.headers.get("Content-Range")}
    except Exception as e:  # the test reports whatever went wrong
        return {"ok": False, "error": str(e)}


def main():
    if sys.argv[1] == "socks":
        print(json.dumps(socks(*sys.argv[2:8])))
    elif sys.argv[1] == "http":
        print(json.dumps(http(*[a or None for a in sys.argv[2:5]])))
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
