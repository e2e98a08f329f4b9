#!/usr/bin/env python3
"""A censor between the client and a real node: the real engine through pelbux-driver with the
real Xray core, a real Xray server with three rungs (VLESS RAW+TLS+Vision on 443, REALITY+Vision
on 8443, XHTTP+REALITY on 9443), and the censor's faults made with nftables and tc on a router
namespace between the client's uplink and the internet.

    test_realfault.py --driver PATH --core-dir DIR --standin-bin DIR --results DIR
                      [--probe-host NAME ...] --tun-mtu N SCENARIO

Every scenario connects to the three-rung node, finds the rung its pages leave by, lays one
fault mid-session while pages keep loading, and checks what the client does about it:

  reset       the port in use resets every connection after its first data: the ladder
              switches away within the content-reset switch's time
  blackhole   the port in use drops everything: the ladder moves to a live rung
  throttle    the port in use is shaped to 24 kbit/s: the volume probe sees it (VolumeThrottle)
              and the ladder switches
  certsub     new connections to the TLS rung meet a server with a certificate for another
              name, and no fresh configuration can be fetched: the core moves by itself
  alldown     every rung dropped: the ladder ends (`terminal`, pulse "blocked")
  dnsnames    query names that spell the core's failure texts (one holding a line feed) sent
              through the tunnel's resolver: no evidence, no forged log line
  deadnode    the node's process dies (its ports refuse) and comes back: never read as a
              network that is gone, and pages flow again once it is back
  bigcut      every flow of the XHTTP port is cut after 16 KiB: the ladder moves to a rung that
              carries big transfers, and 256 KiB downloads pass again
  mtu1280     the path's MTU is 1280 with no "fragmentation needed" back: "unstable", no
              switch, the core rebuilt with smaller segments, and big downloads pass again

Where a live rung is left, pages through pelbux0 must load again and leave by another inbound
of the node; every scenario ends with a disconnect that leaves the namespace as it found it. What
both cores printed (the client's core unabridged, as it wrote it) is kept under --results as
SCENARIO-core.log beside the session log and the node's files. Each scenario skips (exit 77,
with the reason) without root, /dev/net/tun, nft, tc or the built core.
"""
import json
import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "netkit"))
sys.path.insert(0, os.path.join(HERE, "..", "engine"))
sys.path.insert(0, os.path.join(HERE, "..", "realcore"))
import netkit  # noqa: E402
import test_realcore as rc  # noqa: E402
import real_node  # noqa: E402

NODE = rc.SERVER
PORTS = rc.PORTS                   # form -> port, in rung order
FORMS = list(PORTS)
SUBSTITUTE = "203.0.113.14"        # the censor's TLS server for the substituted certificate
SUBSTITUTE_NAME = "blocked.isp.example"
# The volume probe's files: larger than its threshold, so an unshaped path passes it.
VOLUME_FILES = {"/debian/dists/stable/Release": 96 * 1024, "/ubuntu/dists/noble/Release": 96 * 1024}
NO_NETWORK = ("NetworkGone", "UplinkRebuild")
A = rc.A
# Time stamps of the session log: the client's lines, and the core's in its raw section.
DESKTOP_TIME = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)Z\] ")
CORE_TIME = re.compile(r"XRAY: (\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")


UTC_ZONE = "/usr/share/zoneinfo/UTC"


def wall_mark():
    """Now, as the session log's time stamps compare (UTC, to the second; the core's local time
    is UTC in the client's namespace)."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())


def check(cond, what, detail=""):
    return netkit.check(cond, what, detail, limit=6000)


class Censor:
    """The router's rules: nftables for resets, drops and redirects, tc for the shaping. Each
    fault is a rule of the censor's own table (or a qdisc), removed by `clear`."""

    def __init__(self, kit):
        self.kit = kit
        self.ns = kit.middle
        self._nft("add table ip censor\n"
                  "add chain ip censor forward { type filter hook forward priority 0; policy accept; }\n"
                  "add chain ip censor pre { type nat hook prerouting priority -100; policy accept; }\n")
        self.shaped = []
        self.narrowed = []

    def _nft(self, text):
        r = self.kit.run(self.ns, ["nft", "-f", "-"], check=False, input=text)
        if r.returncode != 0:
            raise AssertionError("nft refused:\n%s\n%s" % (text, r.stderr))

    def _tc(self, *argv):
        self.kit.run(self.ns, ["tc"] + list(argv))

    def reset_after_first_data(self, port):
        # Any segment toward the port that carries data (longer than a bare header with its
        # options) is answered with a reset: the handshake passes, the first data does not.
        self._nft("add rule ip censor forward ip daddr %s tcp dport %d ip length > 64 "
                  "reject with tcp reset\n" % (NODE, port))

    def blackhole(self, port):
        self._nft("add rule ip censor forward ip daddr %s tcp dport %d drop\n"
                  "add rule ip censor forward ip saddr %s tcp sport %d drop\n" % (NODE, port, NODE, port))

    def lose(self, pct):
        # Every packet of the node's, each way, dropped at random with this chance: the loss
        # every rung shares, as a poor path gives.
        self._nft("add rule ip censor forward ip daddr %s numgen random mod 100 < %d drop\n"
                  "add rule ip censor forward ip saddr %s numgen random mod 100 < %d drop\n"
                  % (NODE, pct, NODE, pct))

    def substitute(self, port, to):
        # Only new connections: the ones already open keep their translation (none).
        self._nft("add rule ip censor pre ip daddr %s tcp dport %d dnat to %s:443\n" % (NODE, port, to))

    def throttle(self, port, rate="24kbit"):
        for dev, side in ((self.kit.toward_client, "src"), (self.kit.toward_internet, "dst")):
            self._tc("qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "1")
            self._tc("class", "add", "dev", dev, "parent", "1:", "classid", "1:1", "htb", "rate", "10gbit")
            self._tc("class", "add", "dev", dev, "parent", "1:", "classid", "1:2", "htb", "rate", rate,
                     "ceil", rate, "burst", "1600", "cburst", "1600")
            self._tc("filter", "add", "dev", dev, "parent", "1:", "protocol", "ip", "prio", "1", "u32",
                     "match", "ip", side, NODE + "/32", "match", "ip", side[0] + "port", str(port), "0xffff",
                     "flowid", "1:2")
            self.shaped.append(dev)

    def cut_after(self, port, limit):
        # A quota per connection: once a flow of the port has carried `limit` bytes (both ways
        # counted), every further packet of it is dropped; a new flow gets its quota again.
        self._nft("add rule ip censor forward ip daddr %s tcp dport %d ct bytes > %d drop\n"
                  "add rule ip censor forward ip saddr %s tcp sport %d ct bytes > %d drop\n"
                  % (NODE, port, limit, NODE, port, limit))

    def narrow_path(self, mtu):
        # Both links of the router at `mtu`: a longer packet from the client dies at the link,
        # a longer one forwarded is refused by the router, and the "fragmentation needed" it
        # would send back is dropped before it leaves (a black hole in the path's MTU).
        self._nft("add chain ip censor out { type filter hook output priority 0; policy accept; }\n"
                  "add rule ip censor out icmp type destination-unreachable icmp code frag-needed drop\n")
        for dev in (self.kit.toward_client, self.kit.toward_internet):
            self.kit.run(self.ns, ["ip", "link", "set", "dev", dev, "mtu", str(mtu)])
            self.narrowed.append(dev)

    def clear(self):
        self._nft("flush chain ip censor forward\nflush chain ip censor pre\n")
        for dev in self.shaped:
            self.kit.run(self.ns, ["tc", "qdisc", "del", "dev", dev, "root"], check=False)
        self.shaped = []
        for dev in self.narrowed:
            self.kit.run(self.ns, ["ip", "link", "set", "dev", dev, "mtu", "1500"], check=False)
        if self.narrowed:
            self._nft("flush chain ip censor out\ndelete chain ip censor out\n")
        self.narrowed = []


class Loader:
    """Pages through pelbux0 from the client, a few at a time (each with a 5 s limit), as a
    user's browser keeps asking: the core's request lines the diagnosis reads. Each answer is a
    line "SECONDS OK|FAIL PATH" in a file of the kit, kept with the results."""

    SCRIPT = r"""
import itertools, sys, threading, time, urllib.request
out, target, workers, pause = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
numbers = itertools.count(1)
lock = threading.Lock()
def work():
    while True:
        path = "/load-%d" % next(numbers)
        t = time.monotonic()
        try:
            body = urllib.request.urlopen("http://%s%s" % (target, path), timeout=5).read().decode()
            ok = ("path %s" % path) in body
        except Exception:
            ok = False
        with lock, open(out, "a") as f:
            f.write("%.3f %s %s\n" % (t, "OK" if ok else "FAIL", path))
        time.sleep(pause)
for _ in range(workers):
    threading.Thread(target=work, daemon=True).start()
threading.Event().wait()
"""

    def __init__(self, kit, workers, pause):
        self.kit = kit
        self.out = kit.file("loader.txt")
        self.proc = kit.start(kit.client, [sys.executable, "-c", self.SCRIPT, self.out, rc.OTHER, str(workers),
                                           str(pause)])

    def stop(self):
        self.kit.stop(self.proc)


def core_wrapper(kit, core_bin):
    """A directory that shows the client the real core through a wrapper keeping what the core
    prints while it runs a configuration (the raw lines, before the client reads them) in a file
    of the kit; other commands (`api bo`, `version`) pass untouched. The core itself is the
    process the client starts (the wrapper execs it)."""
    d = kit.file("core-bin")
    os.makedirs(d, exist_ok=True)
    for name in os.listdir(core_bin):
        if name != "xray":
            os.symlink(os.path.join(core_bin, name), os.path.join(d, name))
    out = kit.file("client-core.log")
    with open(os.path.join(d, "xray"), "w") as f:
        f.write('#!/bin/bash\n'
                'if [ "$1" = run ]; then\n'
                '  exec > >(exec /usr/bin/tee -a %s) 2> >(exec /usr/bin/tee -a %s >&2)\n'
                'fi\n'
                'exec %s "$@"\n' % (out, out, os.path.join(core_bin, "xray")))
    os.chmod(os.path.join(d, "xray"), 0o755)
    return d, out


BIG_FETCH = r"""
import socket, sys, time, urllib.request
url, limit = sys.argv[1], float(sys.argv[2])
end = time.monotonic() + limit
got = 0
try:
    with urllib.request.urlopen(url, timeout=min(limit, 10)) as r:
        while time.monotonic() < end:
            chunk = r.read(16384)
            if not chunk:
                break
            got += len(chunk)
except Exception as e:
    sys.stderr.write(repr(e))
print(got)
"""


class FaultWorld(rc.World):
    """The realcore world with a router between client and internet, a censor there, a
    substitute TLS server, the volume probe's files, and the client's core output kept raw."""

    def __init__(self, kit):
        super().__init__(kit, FORMS, sizes=VOLUME_FILES)
        kit.node(SUBSTITUTE, rc.UUID, port=443, name=SUBSTITUTE_NAME)
        # The substitute's certificate is one the machine trusts (a censor's CA among the roots),
        # so the core's complaint is the name, as with a real interception box.
        crt, _ = kit.cert(SUBSTITUTE_NAME)
        with open(kit.file("roots.pem"), "ab") as out, open(crt, "rb") as f:
            out.write(f.read().rstrip(b"\n") + b"\n")
        wrapped, self.core_log = core_wrapper(kit, A["core_bin"])
        self.mounts[0] = (wrapped, A["standin_bin"])
        # The core stamps its lines in local time: the client's namespace keeps UTC, as its own
        # lines and wall_mark do, whatever the machine's zone.
        if os.path.exists("/etc/localtime") and os.path.exists(UTC_ZONE):
            self.mounts.append((UTC_ZONE, "/etc/localtime"))
        self.censor = Censor(kit)
        self.loader = None

    def save(self, name):
        super().save(name)
        if os.path.exists(self.core_log):
            shutil.copy(self.core_log, os.path.join(A["results"], name + "-core.log"))
        loaded = self.kit.file("loader.txt")
        if os.path.exists(loaded):
            shutil.copy(loaded, os.path.join(A["results"], name + "-loader.txt"))

    # -- reading the session ---------------------------------------------------------------
    def desktop(self):
        return [l.split("[desktop] ", 1)[1] for l in self.d.logs() if "[desktop] " in l]

    def rung_in_use(self):
        """The inbound the newest pages left by, as a rung index (None before any)."""
        seen = len(self.node.accepted(rc.OTHER, 80))
        ok, out = self.fetch("/which-%d" % seen)
        tags = self.node.accepted(rc.OTHER, 80)[seen:]
        if not ok or not tags:
            check(False, "a page through pelbux0 to find the rung in use", out)
            return None
        return FORMS.index([f for f in FORMS if "in-%d" % PORTS[f] == tags[-1]][0])

    def moved_to_live(self, dead_ports, since, timeout, what, after="the fault"):
        """Waits until pages load again through pelbux0 and the newest ones leave by an inbound
        that is not a dead port; returns the seconds after `since` (None when they never do)."""
        dead = {"in-%d" % p for p in dead_ports}

        def resumed():
            seen = len(self.node.accepted(rc.OTHER, 80))
            ok, _ = self.fetch("/resumed-%d" % seen)
            tags = self.node.accepted(rc.OTHER, 80)[seen:]
            return ok and tags and not (set(tags) & dead) and tags
        got = netkit.poll(resumed, timeout, 1.0)
        took = time.monotonic() - since
        if not check(got, "%s: pages through pelbux0 load again, by a live rung (within %d s)" % (what, timeout),
                     "\n".join(self.timeline()[-30:])):
            return None
        print("     traffic resumed by %s %.1f s after %s" % (got, took, after))
        return took

    def download(self, size, timeout):
        """A download of `size` bytes through pelbux0 (the node's target answers /big/N) given
        `timeout` seconds whole: whether all of it came, and what did."""
        r = self.kit.run(self.kit.client, [sys.executable, "-c", BIG_FETCH, "http://%s/big/%d" % (rc.OTHER, size),
                                           str(timeout)], check=False, timeout=timeout + 30)
        got = r.stdout.strip()
        return got == str(size), (got or "nothing") + (" " + r.stderr.strip()[-300:] if r.stderr.strip() else "")

    def timeline(self):
        """The supervisor's readings and moves, for the record: its own lines of that kind, a
        run of the same text shown once with its count."""
        keep = re.compile(r"Хот-свитч|Пересборка|Ручной выбор|Ядро: диагноз|Объёмная проба|Карта ступеней|"
                          r"Контрольная проба|Стартовая ступень|Канареечный|зависли без рукопожатия")
        out = []
        for line in self.d.logs():
            if "XRAY: " in line or not keep.search(line):
                continue
            text = line.split("] ", 1)[-1]
            if out and out[-1][1] == text:
                out[-1][2] += 1
            else:
                out.append([line, text, 1])
        return [line + (" (×%d)" % n if n > 1 else "") for line, _, n in out]

    def after(self, mark):
        """The session log's lines from the second `mark` (wall_mark) on: the client's own lines
        by their time stamp, the core's raw section (after them) by the core's, and a line with
        neither (a fold, a continuation) with the one before it."""
        out, keep = [], False
        for line in self.d.logs():
            m = DESKTOP_TIME.match(line) or CORE_TIME.search(line)
            if m:
                keep = m.group(1).replace("/", "-") >= mark
            if keep:
                out.append(line)
        return out

    def switched_from(self, rung, mark):
        logs = self.after(mark)
        return [l for l in logs if re.search(r"Хот-свитч ступени %d→\d|Пересборка.*ступен" % rung, l)]

    def transports(self, verdict):
        return [p for p in self.d.events("vpn-transport") if p.get("verdict") == verdict]

    def start_loading(self, load):
        self.loader = Loader(self.kit, *load)

    def stop_loading(self):
        if self.loader:
            self.loader.stop()
            self.loader = None


def session(name, body, load, forms=None):
    """Connects the fault world's client to the three-rung node (the ladder of `forms` when
    given: the node keeps all three inbounds), waits for the session to settle, starts the loader
    (workers, pause between a worker's pages), runs body(w, rung in use), then disconnects and
    checks that nothing is left."""
    def run(kit):
        w = FaultWorld(kit)
        w.driver()
        try:
            before, took = rc.connected(w, rc.connect_config(w.node, forms or FORMS), name)
            if before is None:
                return
            A["figures"]["connect_s"] = round(took, 2)
            for t in w.desktop():
                if re.match(r"Карта ступеней|Гонка|Стартовая ступень", t):
                    print("     " + t)
            current = w.rung_in_use()
            if current is None:
                return
            print("     rung in use: %d (%s)" % (current, FORMS[current]))
            # Mid-session: the first probe round through the tunnel has passed (the canary
            # fingerprint is judged on it) and the core has given its first reading.
            if not w.wait(lambda: [l for l in w.desktop() if re.match(r"Проба .* через туннель: .* → OK$", l)] and
                          [l for l in w.desktop() if l.startswith("Ядро: диагноз ")], 60,
                          name + ": the session settles (a probe round passed, the core's first reading)"):
                return
            w.start_loading(load)
            body(w, current)
            w.stop_loading()
            w.censor.clear()
            for line in w.timeline():
                print("     | " + line[:240])
            rc.disconnected(w, before, name)
        finally:
            w.stop_loading()
            w.save(name)
            w.d.close()
    return run


def lay_fault(w, what, fault):
    """Marks the place in the core's output (a page to the first mark address), lays the fault,
    and gives the moment it was laid (monotonic) and its wall_mark."""
    ok, out = w.fetch("/fault-%s" % what, rc.MARKS[0])
    check(ok, what + ": the page that marks the fault's start in the core's output", out)
    mark = wall_mark()
    fault()
    print("     fault laid: %s" % what)
    return time.monotonic(), mark


def wait_switch(w, rung, since, mark, timeout, what):
    got = w.wait(lambda: w.switched_from(rung, mark), timeout, "%s: the ladder leaves rung %d" % (what, rung))
    if got:
        took = time.monotonic() - since
        print("     switch %.1f s after the fault: %s" % (took, got[0].split("] ", 1)[-1]))
        A["figures"]["switch_s"] = round(took, 1)
    return got


# -- scenarios ------------------------------------------------------------------------------
def scenario_reset(w, current):
    port = PORTS[FORMS[current]]
    since, mark = lay_fault(w, "reset", lambda: w.censor.reset_after_first_data(port))
    # The content-reset switch comes within a few ticks (seconds); 90 s is several times that
    # and below the 120 s of the freeze reading the reset must not be mistaken for.
    if wait_switch(w, current, since, mark, 90, "reset"):
        w.moved_to_live([port], since, 60, "reset")
    bad = [l for l in w.after(mark) if "ContentResetFutile" in l or "EntryFreeze" in l]
    check(not bad, "reset: resets after the handshake are not read as a freeze, nor as futile", bad[:6])


def scenario_blackhole(w, current):
    port = PORTS[FORMS[current]]
    since, mark = lay_fault(w, "blackhole", lambda: w.censor.blackhole(port))
    if wait_switch(w, current, since, mark, 240, "blackhole"):
        w.moved_to_live([port], since, 60, "blackhole")


def scenario_throttle(w, current):
    port = PORTS[FORMS[current]]
    since, mark = lay_fault(w, "throttle", lambda: w.censor.throttle(port))
    seen = w.wait(lambda: [l for l in w.after(mark) if "VolumeThrottle" in l], 420,
                  "throttle: the diagnosis reads VolumeThrottle")
    if seen:
        print("     VolumeThrottle %.1f s after the fault" % (time.monotonic() - since))
        direct = [l for l in w.after(mark) if "[direct]" in l and any(
            h in l for h in (A["probe_hosts"][-2:]))]
        check(not direct, "throttle: the volume probe crossed the tunnel, not the direct path", direct[:4])
        if wait_switch(w, current, since, mark, 240, "throttle"):
            w.moved_to_live([port], since, 60, "throttle")


def scenario_certsub(w, current):
    tls = FORMS.index("tls")
    if current != tls:
        # The TLS rung is the one whose certificate the core checks by name: pin it, then let the
        # ladder choose again (the pin released) while it stays in use.
        mark = wall_mark()
        w.d.call("set_manual_rung", {"rung": tls})
        w.wait(lambda: [l for l in w.after(mark) if "Хот-свитч ступени %d→%d" % (current, tls) in l],
               60, "certsub: the pinned TLS rung")
        w.d.call("set_manual_rung", {"rung": None})
        check(w.rung_in_use() == tls, "certsub: pages leave by the TLS rung before the substitution")
    port = PORTS["tls"]
    since, mark = lay_fault(w, "certsub", lambda: w.censor.substitute(port, SUBSTITUTE))
    if wait_switch(w, tls, since, mark, 240, "certsub"):
        w.moved_to_live([port], since, 60, "certsub")
    held = [l for l in w.after(mark) if "EntryFreezeNoTarget" in l]
    check(not held, "certsub: a certificate the entry host showed is not read as a freeze", held[:4])


def scenario_alldown(w, current):
    def down():
        for p in PORTS.values():
            w.censor.blackhole(p)
    since, mark = lay_fault(w, "alldown", down)
    seen = len(w.transports("terminal"))
    term = w.wait(lambda: w.transports("terminal")[seen:], 300, "alldown: the ladder ends in terminal")
    if term:
        print("     terminal %.1f s after the fault: %s" % (time.monotonic() - since, term[0]))
        A["figures"]["terminal_s"] = round(time.monotonic() - since, 1)
    blocked = w.wait(lambda: [p for p in w.d.events("vpn-pulse") if p.get("level") == "blocked"], 60,
                     "alldown: a pulse says \"blocked\"")
    if blocked:
        print("     pulse: %s" % json.dumps(blocked[-1], ensure_ascii=False))
    rolled = [l for l in w.after(mark) if "Канареечный отпечаток не прошёл" in l]
    check(not rolled, "alldown: no fingerprint roll-back while no rung passes anything", rolled[:3])


def scenario_realsite(w, current):
    """New flows for the REALITY port go to the site whose name REALITY borrows (a valid,
    trusted certificate for that name): the core meets a real certificate on every dial, and
    the rung must be left for a live one within a minute, without a majority of rungs."""
    reality = FORMS.index("reality")
    if current != reality:
        mark = wall_mark()
        w.d.call("set_manual_rung", {"rung": reality})
        w.wait(lambda: [l for l in w.after(mark) if "Хот-свитч ступени %d→%d" % (current, reality) in l],
               60, "realsite: the pinned REALITY rung")
        w.d.call("set_manual_rung", {"rung": None})
        check(w.rung_in_use() == reality, "realsite: pages leave by the REALITY rung before the redirection")
        # Two switches keep 25 s apart: the fault comes once the pin's switch no longer holds
        # the next one back, so the time measured is the reading's.
        time.sleep(25)
    port = PORTS["reality"]
    since, mark = lay_fault(w, "realsite", lambda: w.censor.substitute(port, real_node.DEST))
    if wait_switch(w, reality, since, mark, 60, "realsite"):
        w.moved_to_live([port], since, 60, "realsite")
    seen = [l for l in w.after(mark) if "REALITY: received real certificate" in l]
    check(seen, "realsite: the core's own words for the real certificate are in the session log")


def scenario_nodedrop(w, current):
    """A one-rung ladder whose node stops answering after the connect (its port dropped on the
    path): nothing is left to move to, and the window must be told within a minute: no pulse
    "ok", no Clean reading, while nothing passes."""
    port = PORTS[FORMS[current]]
    pulses_before = len(w.d.events("vpn-pulse"))
    since, mark = lay_fault(w, "nodedrop", lambda: w.censor.blackhole(port))
    told = w.wait(lambda: [p for p in w.d.events("vpn-pulse")[pulses_before:]
                           if p.get("level") in ("unstable", "blocked")], 60,
                  "nodedrop: a pulse says the link is not ok within a minute")
    if told:
        print("     told %.1f s after the fault: %s" % (time.monotonic() - since, told[0].get("level")))

    seen = []

    def diag_told():
        ok, diag, _ = w.d.call("get_diagnostics")
        if not (ok and isinstance(diag, dict)):
            return False
        seen.append((diag.get("at_ms"), diag.get("public"), diag.get("traffic_alive")))
        return diag.get("public") != "Clean" and diag.get("traffic_alive") is False
    left = max(5, 60 - (time.monotonic() - since))
    read = netkit.poll(diag_told, left, 0.5)
    check(read, "nodedrop: within a minute of the fault the diagnostics read neither Clean nor live traffic",
          sorted(set(seen))[-8:])
    if read:
        print("     diagnostics told %.1f s after the fault" % (time.monotonic() - since))
    after = w.d.events("vpn-pulse")[pulses_before:]
    first_bad = next((i for i, p in enumerate(after) if p.get("level") != "ok"), None)
    green = [p for p in after[first_bad:] if p.get("level") == "ok"] if first_bad is not None else after
    check(not green, "nodedrop: no pulse \"ok\" once the link was told not ok, while nothing passes", after[-4:])


def pin_rung(w, current, rung, what):
    """Makes `rung` the one in use (a pin, then released) when the race chose another, and
    waits until the pin's switch no longer holds the next one back (two switches keep 25 s
    apart), so the time measured from the fault is the reading's."""
    if current == rung:
        return True
    mark = wall_mark()
    w.d.call("set_manual_rung", {"rung": rung})
    w.wait(lambda: [l for l in w.after(mark) if "Хот-свитч ступени %d→%d" % (current, rung) in l],
           60, "%s: the pinned rung %d" % (what, rung))
    w.d.call("set_manual_rung", {"rung": None})
    if not check(w.rung_in_use() == rung, "%s: pages leave by rung %d before the fault" % (what, rung)):
        return False
    time.sleep(25)
    return True


def readings(w, mark):
    """The core's readings since `mark` (each text once), for the record."""
    out = []
    for l in w.after(mark):
        m = re.search(r"Ядро: диагноз .*", l)
        if m and m.group(0) not in out:
            out.append(m.group(0))
    return out


SMALLER_SEGMENT = "пересобираю ядро с сегментом TCP"


def scenario_bigcut(w, current):
    """Every flow of the XHTTP rung's port cut after 16 KiB (a quota per connection) while the
    other rungs carry anything: short pages pass there, long answers die. The client must move
    to a rung that carries big transfers, not hold this one because its short requests pass."""
    xhttp = FORMS.index("xhttp")
    if not pin_rung(w, current, xhttp, "bigcut"):
        return
    ok, got = w.download(256 * 1024, 30)
    if not check(ok, "bigcut: a 256 KiB download through pelbux0 passes before the cut", got):
        return
    port = PORTS["xhttp"]
    since, mark = lay_fault(w, "bigcut", lambda: w.censor.cut_after(port, 16384))
    ok, got = w.download(256 * 1024, 20)
    check(not ok, "bigcut: a 256 KiB download dies on the cut rung (the fault holds)", got)
    # Where the cut catches the connection every request of the rung rides, the rung falls
    # silent and is left in seconds; otherwise two stalled volume probes (the first rebuilds
    # the core with smaller segments), each two minutes after the probe timer was last set,
    # then the switch: under four minutes; ten on a loaded machine.
    if wait_switch(w, xhttp, since, mark, 600, "bigcut"):
        w.moved_to_live([port], since, 60, "bigcut")
        passed = netkit.poll(lambda: w.download(256 * 1024, 30)[0], 90, 2.0)
        check(passed, "bigcut: 256 KiB downloads through pelbux0 pass again after the move",
              "\n".join(w.timeline()[-20:]))
    for r in readings(w, mark):
        print("     reading: " + r[:200])


def scenario_mtu1280(w, current):
    """The path's MTU at 1280 on every rung with no "fragmentation needed" coming back: small
    exchanges pass, full-size segments die. The client must say "unstable", keep its rung (every
    rung shares the hole) and rebuild its core with smaller segments, after which big
    downloads pass."""
    pulses_before = len(w.d.events("vpn-pulse"))
    since, mark = lay_fault(w, "mtu1280", lambda: w.censor.narrow_path(1280))
    ok, got = w.download(128 * 1024, 20)
    check(not ok, "mtu1280: a 128 KiB download dies on the narrowed path (the fault holds)", got)
    # The first volume probe comes two minutes after the connect; its stall is the reading.
    rebuilt = w.wait(lambda: [l for l in w.after(mark) if SMALLER_SEGMENT in l], 300,
                     "mtu1280: the core is rebuilt with smaller TCP segments")
    if rebuilt:
        print("     rebuilt %.1f s after the fault: %s" % (time.monotonic() - since, rebuilt[0].split("] ", 1)[-1]))
    if w.wait(lambda: [p for p in w.d.events("vpn-pulse")[pulses_before:] if p.get("level") == "unstable"], 60,
              "mtu1280: a pulse says \"unstable\""):
        print("     pulse \"unstable\" %.1f s after the fault" % (time.monotonic() - since))
    if rebuilt:
        passed = netkit.poll(lambda: w.download(128 * 1024, 30)[0], 120, 2.0)
        check(passed, "mtu1280: a 128 KiB download through pelbux0 passes after the rebuild",
              "\n".join(w.timeline()[-20:]))
        with open(w.files.config_path) as f:
            outs = json.load(f).get("outbounds", [])
        segs = [(o.get("tag"), (o.get("streamSettings") or {}).get("sockopt", {}).get("tcpMaxSeg")) for o in outs
                if "tcpMaxSeg" in (o.get("streamSettings") or {}).get("sockopt", {})]
        check(segs and all(v == 1200 for _, v in segs),
              "mtu1280: every outbound of the rebuilt core asks for 1200-byte segments", segs)
    moved = [l for l in w.after(mark) if "Хот-свитч" in l]
    check(not moved, "mtu1280: no switch between rungs that share the hole", moved[:4])
    for r in readings(w, mark):
        print("     reading: " + r[:200])


def scenario_loss(w, current):
    """30 % of the node's packets dropped both ways: requests fail now and then while the core's
    log reads clean. The client must say "unstable" with a loss reading, and not wander the
    ladder, whose every rung shares the loss."""
    pulses_before = len(w.d.events("vpn-pulse"))
    since, mark = lay_fault(w, "loss", lambda: w.censor.lose(30))
    # The loss reading wants a minute of its window after the first hung connections; several
    # times that is given on a loaded machine.
    held = w.wait(lambda: [l for l in w.after(mark)
                           if re.search(r"состояние Interfered \| стратегия Hold \| LossWindowsPending", l)],
                  240, "loss: the state turns Interfered with a loss reason")
    if held:
        print("     loss reading %.1f s after the fault: %s" % (time.monotonic() - since,
                                                           held[0].split("] ", 1)[-1]))
        A["figures"]["loss_s"] = round(time.monotonic() - since, 1)
    told = w.wait(lambda: [p for p in w.d.events("vpn-pulse")[pulses_before:] if p.get("level") == "unstable"],
                  60 if held else 5, "loss: a pulse says \"unstable\"")
    if told:
        print("     pulse: %s" % json.dumps(told[0], ensure_ascii=False))
    moved = [l for l in w.after(mark) if re.search(r"Хот-свитч ступени \d→\d", l)]
    check(not moved, "loss: no switch while every rung shares the loss", moved[:4])


def no_network_readings(w):
    ok, diag, _ = w.d.call("get_diagnostics")
    text = json.dumps(diag, ensure_ascii=False) if ok else ""
    return [c for c in NO_NETWORK if c in text] + (['"public": "Dead"'] if re.search(r'"public": ?"Dead"', text)
                                                  else [])


def scenario_deadnode(w, current):
    since, mark = lay_fault(w, "deadnode", lambda: w.kit.stop(w.node.proc, 9))
    # Every port of the node now refuses; the uplink and the control probe's peer are alive.
    # The reading is watched as the diagnostics screen polls it (every 3 s) for a minute.
    seen_no_network = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        seen_no_network += no_network_readings(w)
        time.sleep(3)
    check(not seen_no_network, "deadnode: a node that refuses is not read as a network that is gone",
          (sorted(set(seen_no_network)), w.timeline()[-20:]))
    ended = w.transports("terminal")
    if ended:
        print("     the ladder ended (terminal) while the node was dead")
    counted = [l for l in w.after(mark) if "connection refused" in l]
    check(counted, "deadnode: the core's refusals are in the session log")
    clean = [p for p in w.d.events("vpn-pulse")[-3:] if p.get("level") == "ok"]
    check(not clean, "deadnode: the latest pulses do not read a refusing node as healthy",
          w.d.events("vpn-pulse")[-3:])
    # The node comes back (same configuration, same keys).
    w.node.start()
    back = time.monotonic()
    print("     node back %.1f s after it died" % (back - since))
    w.moved_to_live([], back, 180, "deadnode", "the node came back")


DNS_SCRIPT = r"""
import random, socket, struct, sys
def query(labels):
    name = b"".join(bytes([len(l)]) + l for l in labels) + b"\0"
    return struct.pack(">HHHHHH", random.randrange(65536), 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.2)
for n in range(60):
    for labels in ([b"r%d connection reset by peer" % n, b"com"], [b"t%d i/o timeout" % n, b"com"]):
        s.sendto(query(labels), (sys.argv[1], 53))
        try:
            s.recv(512)
        except OSError:
            pass
# A label holding a line feed: what follows it must never stand as a line of its own.
s.sendto(query([b"x\n* * * * * root forged", b"com"]), (sys.argv[1], 53))
"""
FORGED = "* * * * * root forged"


def scenario_dnsnames(w, current):
    """Query names that spell the core's own failure texts (and one with a line feed), sent by
    a local program through the tunnel's resolver: the core prints them, the diagnosis must not
    take them for evidence, and the session log must not show a forged line."""
    pulses_before = len(w.d.events("vpn-pulse"))
    since, mark = lay_fault(w, "dnsnames", lambda: w.kit.run(
        w.kit.client, [sys.executable, "-c", DNS_SCRIPT, "77.88.8.8"], timeout=120))
    # The supervisor's tick reads five seconds of output; several ticks pass.
    time.sleep(30)
    logs = w.after(mark)
    printed = [l for l in logs if "connection reset by peer.com" in l or "i/o timeout.com" in l]
    print("     %d session-log lines name the forged query names" % len(printed))
    forged = [l for l in logs if l.split("XRAY: ", 1)[-1].startswith(FORGED)]
    check(not forged, "dnsnames: a line feed inside a query name forges no line of the log", forged[:3])
    readings = [l for l in logs if re.search(r"DnsBroken|ContentReset|EntryFreeze", l)]
    check(not readings, "dnsnames: query names read as no failure evidence", readings[:4])
    pulses = [p for p in w.d.events("vpn-pulse")[pulses_before:] if p.get("level") != "ok"]
    check(not pulses, "dnsnames: every pulse stays ok", pulses[-3:])
    check(w.rung_in_use() == current, "dnsnames: the rung in use stays")


# Scenario: (body, (loader workers, seconds between a worker's pages)). A browser's load on
# most; on the shaped port one reader now and then, as 24 kbit/s carries about one handshake a
# second: more would make the rung silent rather than slow.
BROWSER, READER = (4, 0.25), (1, 3.0)
# A page of many parts: the content-reset reading wants ten failed requests in a tick of 5 s,
# and a request the core gives up on (five tries) takes about 3 s.
PAGES = (10, 0.1)
SCENARIOS = {"dnsnames": (scenario_dnsnames, BROWSER), "reset": (scenario_reset, PAGES),
             "blackhole": (scenario_blackhole, BROWSER), "throttle": (scenario_throttle, READER),
             "certsub": (scenario_certsub, BROWSER), "alldown": (scenario_alldown, BROWSER),
             "deadnode": (scenario_deadnode, BROWSER), "realsite": (scenario_realsite, BROWSER),
             "nodedrop": (scenario_nodedrop, BROWSER, ["reality"]),
             "bigcut": (scenario_bigcut, BROWSER), "mtu1280": (scenario_mtu1280, BROWSER),
             "loss": (scenario_loss, BROWSER)}


def main():
    rc.main_of(SCENARIOS, "f", lambda name: session(name, *SCENARIOS[name]), "scenario_s",
               needs=[(t, "the censor's faults need %s (nftables, iproute2)" % t) for t in ("nft", "tc")],
               middle=True)


if __name__ == "__main__":
    main()
