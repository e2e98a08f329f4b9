"""Traffic through the client's TUN device, from the client namespace: the device's MTU, a DNS
question to the tunnel's resolver, one large UDP datagram to an echo and a large TCP download.
Each check is a netkit.check; the device's received-byte counter must grow by at least what
came back, so the traffic crossed it and not another route.

    from tunnel_traffic import Traffic
    t = Traffic(kit, "pelbux0")
    t.mtu(65535, what); t.dns("77.88.8.8", "bench.example", "203.0.113.11", what)
    t.udp_echo("203.0.113.11", 5007, 1400, what); t.download("http://203.0.113.11/big/N", N, what)
    t.server_closed("203.0.113.11", 300, 12, what)
"""
import json
import sys

import netkit

DNS = r'''
import random, socket, struct, sys
server, name = sys.argv[1], sys.argv[2]
qid = random.randrange(65536)
q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
for _ in range(3):
    s.sendto(q, (server, 53))
    try:
        r, _ = s.recvfrom(4096)
    except socket.timeout:
        continue
    if r[:2] == q[:2] and struct.unpack(">H", r[6:8])[0] >= 1:
        print(socket.inet_ntoa(r[-4:]))
        sys.exit(0)
sys.exit("no answer")
'''

UDP = r'''
import os, socket, sys
addr, port, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = os.urandom(size)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
for _ in range(3):
    s.sendto(data, (addr, port))
    try:
        r, _ = s.recvfrom(65535)
    except socket.timeout:
        continue
    print("same" if r == data else "changed %d" % len(r))
    sys.exit(0)
sys.exit("no echo")
'''

DOWNLOAD = r'''
import sys, urllib.request
n = 0
with urllib.request.urlopen(sys.argv[1], timeout=30) as r:
    while True:
        b = r.read(1 << 20)
        if not b:
            break
        n += len(b)
print(n)
'''


SERVER_CLOSED = r'''
import json, socket, sys, threading, time
addr, count, rate, wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
bind_first = sys.argv[5] == "1"
got = [None] * count
def one(i):
    s = socket.socket()
    s.settimeout(wait)
    port = None
    try:
        if bind_first:  # the kernel then draws the port at random instead of taking the next
            s.bind(("", 0))
        s.connect((addr, 80))
        port = s.getsockname()[1]
        s.sendall(b"GET /closed-%d HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (i, addr.encode()))
        answer = b""
        while True:  # to the server's end of the stream: it closes first
            part = s.recv(4096)
            if not part:
                break
            answer += part
        got[i] = [port, answer.startswith(b"HTTP/1.1 200")]
    except OSError as e:
        got[i] = [port, False, repr(e), round(time.monotonic() - start - i / rate, 2)]
    finally:
        s.close()
threads = []
start = time.monotonic()
for i in range(count):
    time.sleep(max(0.0, start + i / rate - time.monotonic()))
    threads.append(threading.Thread(target=one, args=(i,)))
    threads[-1].start()
for t in threads:
    t.join()
print(json.dumps(got))
'''


class Traffic:
    def __init__(self, kit, dev):
        self.kit, self.dev = kit, dev

    def rx(self):
        r = self.kit.run(self.kit.client, ["cat", "/sys/class/net/%s/statistics/rx_bytes" % self.dev], check=False)
        return int(r.stdout.strip() or 0)

    def _py(self, code, *args, timeout=60):
        return self.kit.run(self.kit.client, [sys.executable, "-c", code] + [str(a) for a in args],
                            check=False, timeout=timeout)

    def mtu(self, want, what):
        r = self.kit.run(self.kit.client, ["cat", "/sys/class/net/%s/mtu" % self.dev], check=False)
        return netkit.check(r.stdout.strip() == str(want), "%s: %s has MTU %d" % (what, self.dev, want),
                            r.stdout + r.stderr)

    def dns(self, server, name, want, what):
        before = self.rx()
        r = self._py(DNS, server, name)
        return netkit.check(r.returncode == 0 and r.stdout.strip() == want and self.rx() > before,
                            "%s: a DNS question to %s through %s is answered" % (what, server, self.dev),
                            r.stdout + r.stderr)

    def udp_echo(self, addr, port, size, what):
        before = self.rx()
        r = self._py(UDP, addr, port, size)
        return netkit.check(r.returncode == 0 and r.stdout.strip() == "same" and self.rx() >= before + size,
                            "%s: a %d-byte UDP datagram crosses %s and comes back intact" % (what, size, self.dev),
                            r.stdout + r.stderr)

    def download(self, url, size, what):
        before = self.rx()
        r = self._py(DOWNLOAD, url, timeout=120)
        got = r.stdout.strip()
        return netkit.check(r.returncode == 0 and got == str(size) and self.rx() >= before + size,
                            "%s: a %d-byte TCP download through %s arrives whole" % (what, size, self.dev),
                            r.stdout + r.stderr + " rx grew %d" % (self.rx() - before))

    def server_closed(self, addr, count, rate, what, wait=8, bind_first=False, may_lose=0):
        """`count` HTTP requests to addr:80 at `rate` new connections a second, each asking the
        server to close (it does, first) and read to its end: every one but at most `may_lose`
        must be answered within `wait` seconds. With `bind_first` each socket is bound to port 0
        before its connect, as browsers and many libraries do. Gives the source ports in order."""
        r = self._py(SERVER_CLOSED, addr, count, rate, wait, int(bind_first),
                     timeout=count / rate + wait + 60)
        try:
            got = json.loads(r.stdout)
        except ValueError:
            got = None
        lost = [(i, g) for i, g in enumerate(got or []) if not g[1]]
        netkit.check(got is not None and len(lost) <= may_lose,
                     "%s: %d server-closed connections at %g a second through %s%s, %s lost" % (
                         what, count, rate, self.dev, " (bound first)" if bind_first else "",
                         "at most %d" % may_lose if may_lose else "none"),
                     "%d lost: %s" % (len(lost), lost[:10]) if got is not None else r.stdout + r.stderr)
        return [g[0] for g in got or []]
