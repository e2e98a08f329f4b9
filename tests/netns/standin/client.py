#!/usr/bin/env python3
"""Client side of the self-tests, run inside the client namespace. Prints one JSON object.
  client.py proxy SOCKET USER PASS HOST DPORT PATH   HTTP CONNECT with Basic credentials over a Unix
                                                     socket, then HTTP/1.0 GET
  client.py http URL [RANGE [HOST]]                       plain HTTP GET (through the routes of the namespace)
"""
import base64
import json
import socket
import sys
import urllib.request


def proxy(path, user, password, host, dport, path_):
    out = {"ok": False}
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(path)
        login = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        s.sendall(("CONNECT %s:%s HTTP/1.1\r\nHost: %s:%s\r\nProxy-Authorization: Basic %s\r\n\r\n"
                   % (host, dport, host, dport, login)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            if not chunk:
                break
            head += chunk
        status = head.split(b"\r\n", 1)[0].decode(errors="replace")
        out["status"] = status
        if not status.startswith("HTTP/1.1 200"):
            out["error"] = "auth rejected" if " 407 " in status else "status " + status
            return out
        s.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path_, host)).encode())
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
        out["errno"] = e.errno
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
    if sys.argv[1] == "proxy":
        print(json.dumps(proxy(*sys.argv[2:8])))
    elif sys.argv[1] == "http":
        print(json.dumps(http(*[a or None for a in sys.argv[2:5]])))
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
