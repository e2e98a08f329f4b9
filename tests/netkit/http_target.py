#!/usr/bin/env python3
"""HTTP targets of the test internet, on every --listen address at --port:
  /api/echo         200, a body that carries the echo marker and the caller's address
  /generate_204     204 No Content
  /big/N            N bytes (a repeating pattern), honouring Range: bytes=A-B / A-
  --size PATH=N     PATH answered as /big/N (a file of a known size at a fixed path)
  anything else     200 "target HOST:PORT path PATH from ADDR"
Each request is printed as one line "http ADDR:PORT GET PATH from ADDR" on stdout.

  http_target.py --listen 203.0.113.10 [--listen ...] [--port 80] [--marker TEXT] [--size PATH=N ...]
"""
import argparse
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN = bytes(range(256)) * 16


def handler_for(marker, listen, port, sizes):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The status line with the headers and the body go out as two writes; with Nagle's
        # algorithm the body waits for the peer's delayed acknowledgement (about 40 ms), which
        # no real server makes a probe wait.
        disable_nagle_algorithm = True

        def log_message(self, fmt, *args):
            pass

        def send_body(self, code, body, ctype="text/plain", extra=None):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_GET(self):
            print("http %s:%d %s %s from %s" % (listen, port, self.command, self.path, self.client_address[0]),
                  flush=True)
            if self.path == "/api/echo":
                body = ("%s ok from %s\n" % (marker, self.client_address[0])).encode()
                return self.send_body(200, body)
            if self.path == "/generate_204":
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.path in sizes:
                return self.send_big(sizes[self.path])
            m = re.fullmatch(r"/big/(\d+)", self.path)
            if m:
                return self.send_big(int(m.group(1)))
            body = ("target %s:%d path %s from %s\n" % (listen, port, self.path, self.client_address[0])).encode()
            self.send_body(200, body)

        do_HEAD = do_GET

        def send_big(self, size):
            start, end, code = 0, size - 1, 200
            rng = self.headers.get("Range")
            extra = {"Accept-Ranges": "bytes"}
            if rng:
                m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip())
                if not m or int(m.group(1)) >= size:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                start = int(m.group(1))
                end = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
                code = 206
                extra["Content-Range"] = "bytes %d-%d/%d" % (start, end, size)
            length = max(0, end - start + 1)
            self.send_response(code)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(length))
            for k, v in extra.items():
                self.send_header(k, v)
            self.end_headers()
            if self.command == "HEAD":
                return
            pos = start
            while pos <= end:
                off = pos % 256
                chunk = PATTERN[off:off + min(len(PATTERN) - off, end - pos + 1)]
                self.wfile.write(chunk)
                pos += len(chunk)

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", action="append", required=True)
    ap.add_argument("--port", type=int, default=80)
    ap.add_argument("--marker", default="PELBUX-ECHO-1")
    ap.add_argument("--size", action="append", default=[], metavar="PATH=N")
    args = ap.parse_args()
    sizes = {}
    for item in args.size:
        path, _, n = item.rpartition("=")
        sizes[path] = int(n)
    servers = []
    for addr in args.listen:
        srv = ThreadingHTTPServer((addr, args.port), handler_for(args.marker, addr, args.port, sizes))
        srv.daemon_threads = True
        servers.append(srv)
    for srv in servers[1:]:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("http ready", flush=True)
    servers[0].serve_forever()


if __name__ == "__main__":
    sys.exit(main())
