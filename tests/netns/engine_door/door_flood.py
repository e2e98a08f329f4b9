"""A member's flood of the engine's door, run as that member by the door tests.

    python3 door_flood.py SOCKET COUNT REQUESTS

Opens COUNT connections; on each it writes REQUESTS `get_vpn_logs` requests (none when 0) and
reads nothing. A second later it prints one JSON line: how many connections are served (open,
nothing or answers waiting), refused (the door's {"refused":...} line) or closed without a line.
Then it waits for commands on standard input:

    read    reads every answer on the first served connection; prints {"answers": N}
    end     (or end of input) closes everything and exits
"""
import json
import socket
import sys
import time


def classify(s):
    s.setblocking(False)
    try:
        head = s.recv(64, socket.MSG_PEEK)
    except BlockingIOError:
        return "served"
    except OSError:
        return "closed"
    finally:
        s.setblocking(True)
    if not head:
        return "closed"
    return "refused" if head.startswith(b'{"refused"') else "served"


def read_answers(s, want, timeout=60):
    s.settimeout(timeout)
    buf, n = b"", 0
    deadline = time.monotonic() + timeout
    while n < want and time.monotonic() < deadline:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            if b'"id"' in line[:16]:
                n += 1
    return n


def main():
    path, count, requests = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    request = "".join('{"id":%d,"cmd":"get_vpn_logs"}\n' % i for i in range(requests)).encode()
    conns = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        try:
            s.connect(path)
        except OSError:
            s.close()
            continue
        if request:
            try:
                s.sendall(request)
            except OSError:
                pass  # refused and closed before the requests went
        conns.append(s)
    time.sleep(1)
    kinds = [classify(s) for s in conns]
    print(json.dumps({k: kinds.count(k) for k in ("served", "refused", "closed")}), flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "read":
            served = [s for s, k in zip(conns, kinds) if k == "served"]
            n = read_answers(served[0], requests) if served else 0
            print(json.dumps({"answers": n}), flush=True)
        elif cmd == "end":
            break
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
