#!/usr/bin/env python3
"""The real engine through pelbux-driver with the real Xray core on both ends: the client's core
(built by scripts/xray-core.sh) against a real Xray server in the kit's internet namespace.

    test_realcore.py --driver PATH --core-dir DIR --standin-bin DIR --results DIR
                     [--probe-host NAME ...] GROUP

Groups:
  tls, reality, xhttp   connect to one node form: the driver's state, traffic through pelbux0
                        reaching the internet's target by that form's inbound, the core's own
                        lines in get_vpn_logs, a pulse that reads what they say and the first
                        minute's pulse sums against the core's request lines, and a disconnect
                        that restores the namespace byte for byte
  ladder                three rungs (the three forms): the race through the core's probe
                        inbound with the probe-N accounts, a hot switch with the core's own
                        `api bo`, and a killed core healed onto a new one by the supervisor
  phone                 phone mode through a SOCKS5 peer (a real Xray SOCKS inbound): the
                        device's MTU, a page, UDP datagrams and a download through it
  traffic               the device's MTU, DNS, UDP datagrams about and above the uplink's MTU
                        and a large download through pelbux0
  closes                360 connections the server closes first, 12 a second, none lost; then
                        360 more bound to a random port first, over a narrowed port range, so
                        many meet a pair the core still holds in TIME_WAIT: none lost

The driver sees the real core where the test binaries look for the stand-in (a bind mount in its
own mount namespace), and the kit's certificate among the machine's roots, as a node with a
public certificate would be. What both cores printed is kept under --results. Each group skips
(exit 77, with the reason) without root, /dev/net/tun or the built core.
"""
import argparse
import errno
import json
import os
import re
import shutil
import stat
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "netkit"))
sys.path.insert(0, os.path.join(HERE, "..", "engine"))
import netkit  # noqa: E402
import real_node  # noqa: E402
from tunnel_traffic import Traffic  # noqa: E402
from client import (HOSTS, PORT_RULE, Driver, Files, connect_errno_as_nobody,  # noqa: E402
                    differences, port_table, snapshot)
from test_engine import check_core_holds  # noqa: E402

SERVER = "203.0.113.7"
SERVICE = "203.0.113.10"   # the service's echo endpoint and the probe hosts' target
OTHER = "203.0.113.11"     # ordinary traffic's target
# Pages whose request lines mark places in the core's output (a window's start and end).
MARKS = ("203.0.113.12", "203.0.113.13")
GATEWAY = "192.168.150.1"
API_HOST = "api.pelbux.example"
UUID = "6f0c4a52-8d3e-4b7a-9a41-2f6d0b9c1e35"
MARKER = "PELBUX-ECHO-1"
ROOTS = "/etc/ssl/certs/ca-certificates.crt"
KILLED = "процесс Xray завершился"
PORTS = {"tls": 443, "reality": 8443, "xhttp": 9443}
A = {}


def check(cond, what, detail=""):
    return netkit.check(cond, what, detail, limit=6000)


def transport(form):
    item = {"kind": "xhttp" if form == "xhttp" else "vision", "port": PORTS[form],
            "security": "tls" if form == "tls" else "reality"}
    if form == "xhttp":
        item["path"] = "/xh"
    return item


def connect_config(node, forms):
    server = {"host": SERVER, "serverName": "node.example", "transports": [transport(f) for f in forms]}
    if any(f != "tls" for f in forms):
        server.update(security="reality", publicKey=node.public_key, shortId=node.short_id)
    return {"mainServer": server}


def connect_args(doc):
    return {"serverHost": SERVER, "serverName": "Real node", "serverDomain": "node.example",
            "xrayPort": 443, "vlessUuid": UUID, "connectConfig": json.dumps(doc) if doc else None,
            "configSource": "server", "authToken": None, "viaRu": None, "configRev": None}


class World:
    """The kit, a real node with the given forms, the targets and the driver's files."""

    def __init__(self, kit, forms, socks=None, sizes=None):
        self.kit = kit
        names = {n: SERVICE for n in [API_HOST] + A["probe_hosts"]}
        self.node = real_node.RealNode(kit, A["core"], UUID, resolve=names)
        for f in forms:
            getattr(self.node, f)(PORTS[f])
        if socks:
            self.node.socks(1080, *socks, listen=GATEWAY)
        # The literal addresses among the probes' targets answer too: a probe round that fails
        # on a missing peer would read as a blocked tunnel.
        kit.run(kit.internet, ["ip", "addr", "add", "208.67.222.222/32", "dev", "lo"])
        kit.http_target([SERVICE, OTHER, *MARKS, real_node.FALLBACK, "1.1.1.1", "208.67.222.222"],
                        marker=MARKER, sizes=sizes)
        # The supervisor's control probe beside the tunnel: a TCP connect to the service's 443.
        kit.http_target([SERVICE], port=443)
        self.node.start()
        self.files = Files(kit)
        # The probe rounds resolve their hosts on the client first: there they lead to the
        # service's address, which the node's resolver also gives.
        with open(self.files.hosts, "wb") as f:
            f.write(HOSTS + "".join("%s %s\n" % (SERVICE, h) for h in names).encode())
        roots = kit.file("roots.pem")
        with open(roots, "wb") as out:
            for path in (ROOTS, self.node.crt):
                with open(path, "rb") as f:
                    out.write(f.read().rstrip(b"\n") + b"\n")
        self.mounts = [(A["core_bin"], A["standin_bin"]), (roots, ROOTS)]
        self.d = None

    def driver(self, env=None, mounts=()):
        self.d = Driver(self.kit, self.files, A["driver"], mounts=self.mounts + list(mounts), env=env)
        return self.d

    def core_as_user(self, uid):
        """The env and mounts that run the core as the system user pbxcore (uid) of the client's
        namespace alone: a copy of the core it can reach wherever the tree lies, its passwd and
        group entries, and the TUN device open to every user as udev leaves it on a desktop."""
        share = self.kit.file("core-share")
        os.makedirs(share)
        os.chmod(self.kit.dir, 0o711)
        os.chmod(share, 0o755)
        shutil.copytree(A["core_bin"], os.path.join(share, "bin"))
        mounts = []
        for name, line in (("passwd", "pbxcore:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (uid, uid)),
                           ("group", "pbxcore:x:%d:\n" % uid)):
            path = self.kit.file(name)
            with open(path, "w") as f:
                f.write(open("/etc/" + name).read() + line)
            os.chmod(path, 0o644)
            mounts.append((path, "/etc/" + name))
        tun = self.kit.file("tun")
        os.mknod(tun, stat.S_IFCHR | 0o666, os.makedev(10, 200))
        os.chmod(tun, 0o666)
        mounts.append((tun, "/dev/net/tun"))
        return {"PELBUX_TEST_CORE_USER": "pbxcore", "PELBUX_TEST_CORE_DIR": share}, mounts

    def core_pids(self):
        """The driver's children running the real core."""
        pids = []
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % p) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                if ppid == self.d.proc.pid and os.path.basename(os.readlink("/proc/%s/exe" % p)) == "xray":
                    pids.append(int(p))
            except (OSError, IndexError, ValueError):
                continue
        return pids

    def fetch(self, path, target=OTHER):
        r = self.kit.run(self.kit.client, [sys.executable, "-c",
                                           "import urllib.request,sys;sys.stdout.write(urllib.request."
                                           "urlopen('http://%s%s',timeout=10).read().decode())" % (target, path)],
                         check=False, timeout=40)
        return r.returncode == 0 and ("target %s:80 path %s" % (target, path)) in r.stdout, r.stdout + r.stderr

    def wait(self, pred, timeout, what):
        got = netkit.poll(pred, timeout, 0.25)
        if not got:
            check(False, what + " (within %d s)" % timeout, "\n".join(self.d.logs()[-40:]))
        return got or None

    def save(self, group):
        """What both cores printed, kept for the reader's fixtures."""
        os.makedirs(A["results"], exist_ok=True)
        if self.d:
            lines = [l for l in self.d.logs() if not l.split("] ", 1)[-1].startswith("[desktop]")]
            with open(os.path.join(A["results"], group + "-client.log"), "w") as f:
                f.write("\n".join(self.d.logs()) + "\n")
            print("     %d lines of the client's log kept" % len(lines))
        shutil.copy(self.node.log, os.path.join(A["results"], group + "-node.log"))
        shutil.copy(self.node.config, os.path.join(A["results"], group + "-node.json"))
        if os.path.exists(self.files.config_path):
            shutil.copy(self.files.config_path, os.path.join(A["results"], group + "-client.json"))


def core_lines(logs):
    """The core's own lines in the session log, as the log shows them ("[desktop] XRAY: …")."""
    return [l.split("XRAY: ", 1)[1] for l in logs if "[desktop] XRAY: " in l]


REPEATED = re.compile(r"↑ повторено ещё (\d+)×$")
AGGREGATE = re.compile(r"\[desktop\] Пульс\(агрегат, (\d+) замеров\): .* \| попыток (\d+), таймаут (\d+), "
                       r"reset (\d+), xhttp-ошибок (\d+), bind-отказов (\d+), DNS-промахов (\d+) → OK$")


def requests_before(core, mark):
    """The core's request lines ("tunneling request to", each of a run of like lines that the
    log folds into "↑ повторено ещё N×" counted too) before the first line naming `mark`, and
    whether such a line is there."""
    n = 0
    last = ""
    for line in core:
        if mark in line:
            return n, True
        m = REPEATED.search(line)
        if m:
            if "tunneling request to" in last:
                n += int(m.group(1))
            continue
        last = line
        if "tunneling request to" in line:
            n += 1
    return n, False


def pulse_sums_match_lines(w, form):
    """The pulse counters summed over the session's first minute (the supervisor's aggregate
    line) against the core's own request lines. The window is bounded by the core's output, not
    by a clock: a page to the first mark before the aggregate and one to the second after it.
    Every request line before the first mark was counted in the aggregate; none after the second
    can have been. Lines between the two are the supervisor's own, on either side of the edge."""
    earlier = len([l for l in w.d.logs() if AGGREGATE.search(l)])
    ok, out = w.fetch("/mark-start", MARKS[0])
    check(ok, form + ": the page that marks the window's start", out)
    agg = w.wait(lambda: [m for m in (AGGREGATE.search(l) for l in w.d.logs()) if m][earlier:],
                 120, form + ": the pulse aggregate of the first minute")
    if not agg:
        return
    ok, out = w.fetch("/mark-end", MARKS[1])
    check(ok, form + ": the page that marks the window's end", out)
    ticks, attempts, timeouts, resets, xhttp, binds, lookups = (int(g) for g in agg[0].groups())
    # The page's answer can come before the core's line naming it reaches the log (its reader is
    # a thread of its own, and slow under load): the bounds wait for those lines themselves.
    def with_both_marks():
        core = core_lines(w.d.logs())
        return core if all(any(m in l for l in core) for m in MARKS[:2]) else None
    core = w.wait(with_both_marks, 60, form + ": the core's lines naming both marks")
    if not core:
        return
    lo, seen_start = requests_before(core, MARKS[0])
    hi, seen_end = requests_before(core, MARKS[1])
    lo += 1  # the first mark's own request line, which follows the first line naming it
    print("     aggregate: %d ticks, %d attempts; the core's request lines: %d through the first mark, "
          "%d before the second" % (ticks, attempts, lo, hi))
    # An aggregate already written before the first mark (a slow start) opens the window later
    # than the core's first line; only the upper bound holds then.
    check(seen_start and seen_end and (lo if not earlier else 0) <= attempts <= hi,
          form + ": the pulses' attempts are the core's request lines of their window", (lo, attempts, hi))
    check(timeouts == resets == xhttp == binds == lookups == 0,
          form + ": the pulses saw no timeout, reset, transport, bind or lookup failure", agg[0].group(0))
    bad = [l for l in w.d.logs() if "Пульс(5с)" in l or "зависли без рукопожатия" in l]
    check(not bad, form + ": every tick clean and every dial to the node resolved", bad)


def sockets_only(w, what):
    """The core holds no TCP listener in the client namespace; its API and probe inbound are the
    two sockets, 0600 in the root-only run directory, which another user cannot connect to."""
    pids = w.core_pids()
    tcp = [l for l in w.kit.run(w.kit.client, ["ss", "-Hltnp"]).stdout.splitlines()
           if any("pid=%d," % p in l for p in pids)]
    check(pids and not tcp, what + ": ss -ltn shows no listener of the core's", (pids, tcp))
    sockets = os.path.join(w.files.run, "core")
    for name in ("api.sock", "probe.sock"):
        path = os.path.join(sockets, name)
        st = os.stat(path) if os.path.exists(path) else None
        check(st is not None and stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600,
              what + ": %s is a socket of mode 0600" % name, st)
        got = connect_errno_as_nobody(w.kit, path)
        check(got == str(errno.EACCES), what + ": another user cannot connect to %s (EACCES)" % name, got)
    check(stat.S_IMODE(os.stat(sockets).st_mode) == 0o700, what + ": the socket directory is 0700")


def connected(w, doc, what):
    before = snapshot(w.kit, w.files)
    ok, value, took = w.d.call("connect_vpn", connect_args(doc), timeout=90)
    if not check(ok and value is None, what + ": connect answers null", (value, w.d.dump())):
        return None, took
    print("     connect took %.2f s" % took)
    connected_state(w, what)
    return before, took


def connected_state(w, what, name="Real node"):
    """The driver's state as the page reads it: "Подключено" is the page's word for a
    get_vpn_state that is running, not starting and without an error (the backend has no text
    of its own for it), beside the connected server's name the tray shows."""
    ok, running, _ = w.d.call("get_vpn_status")
    check(ok and running is True, what + ": the driver's state is connected", running)
    ok, state, _ = w.d.call("get_vpn_state")
    check(ok and isinstance(state, dict) and state.get("running") is True and state.get("starting") is False
          and state.get("lastError") is None,
          what + ": get_vpn_state reads running, not starting, no error (the page shows \"Подключено\")", state)
    ok, server, _ = w.d.call("get_connected_server")
    check(ok and server == name, what + ": the connected server is the one connected to", server)


def disconnected(w, before, what):
    ok, value, _ = w.d.call("disconnect_vpn")
    check(ok and value is None, what + ": disconnect answers null", value)
    after = snapshot(w.kit, w.files)
    check(after == before, what + ": disconnect restores routes, rule, address and resolver file "
          "byte for byte", differences(before, after))
    check(not w.core_pids(), what + ": no core runs after the disconnect", w.core_pids())


def pulse_while_loading(w, form):
    """Loads pages until a vpn-pulse arrives; gives its payload."""
    seen = len(w.d.events("vpn-pulse"))
    deadline = time.monotonic() + 90
    i = 0
    while time.monotonic() < deadline:
        w.fetch("/%s-pulse-%d" % (form, i))
        i += 1
        pulses = w.d.events("vpn-pulse")[seen:]
        if pulses and i > 1:
            return pulses[0]
        time.sleep(0.3)
    check(False, form + ": a vpn-pulse while pages load (within 90 s)")
    return None


# ---------------------------------------------------------------------------------------------
def group_form(form):
    def body(kit):
        w = World(kit, [form])
        w.driver()
        try:
            doc = connect_config(w.node, [form])
            before, took = connected(w, doc, form)
            if before is None:
                return
            A["figures"]["connect_s"] = round(took, 2)
            texts = w.d.logs()
            check(any(l.endswith("[desktop] Full-tunnel активирован через pelbux0") for l in texts),
                  form + ": the tunnel is up on pelbux0")
            ok, first, _ = w.d.call("tunnel_traffic")
            since = time.monotonic()
            for i in range(3):
                ok, out = w.fetch("/%s-%d" % (form, i))
                check(ok, form + ": a page through pelbux0 reaches the internet's target", out)
            ok, second, _ = w.d.call("tunnel_traffic")
            check(isinstance(first, dict) and isinstance(second, dict) and
                  second["tx"] > first["tx"] and second["rx"] > first["rx"],
                  form + ": the traffic crossed pelbux0", (first, second))
            tags = w.node.accepted(OTHER, 80)
            check(len(tags) >= 3 and set(tags) == {"in-%d" % PORTS[form]},
                  form + ": the real node carried every request by its %s inbound" % form, tags)
            core = core_lines(w.d.logs())
            check(any("proxy/tun: pelbux0 up" in l for l in core),
                  form + ": the core's own TUN line is in get_vpn_logs", core[-20:])
            # The core's lines reach the log as its reader takes them in, a moment after the
            # pages themselves.
            def requests():
                got = [l for l in core_lines(w.d.logs()) if "tunneling request to tcp:%s:80" % OTHER in l]
                return got if len(got) >= 3 else None
            tunnelled = netkit.poll(requests, 20, 0.25) or []
            core = core_lines(w.d.logs())
            check(len(tunnelled) >= 3 and all(" via %s:%d" % (SERVER, PORTS[form]) in l for l in tunnelled),
                  form + ": the core's request lines name the node's endpoint", core[-30:])
            # A pulse shows the counts of its own tick (about 5 s), and one comes at least every
            # 30 s: pages keep loading until one arrives, so its tick saw some of them.
            pulse = pulse_while_loading(w, form)
            if pulse:
                print("     pulse: %s" % json.dumps(pulse, ensure_ascii=False))
                check(pulse.get("attempts", 0) >= 1,
                      form + ": the pulse counts the core's request lines as attempts", pulse)
                check(pulse.get("timeouts") == pulse.get("resets") == pulse.get("bindFails") ==
                      pulse.get("resolveFails") == 0 and pulse.get("level") == "ok",
                      form + ": no false timeout, reset, bind or lookup failure; the level is ok",
                      (pulse, core_lines(w.d.logs())[-40:]))
            pulse_sums_match_lines(w, form)
            disconnected(w, before, form)
        finally:
            w.save(form)
            w.d.close()
    return body


# UDP payloads against the uplink's MTU of 1,500 bytes: the largest datagram that leaves the node
# in one packet, one byte more, and one the node's kernel sends in three fragments. The device's
# MTU is far above all three, so each crosses it whole.
UDP_SIZES = (1472, 1473, 4000)


def udp_sizes(t, what):
    for size in UDP_SIZES:
        t.udp_echo(OTHER, 5007, size, what)


def group_traffic(kit):
    """The device's MTU and what crosses it: a DNS question, UDP datagrams the size of the
    uplink's MTU and larger than it, and a large TCP download, carried by the real core on both
    ends; the client's core runs as a system user of its own with CAP_NET_ADMIN alone."""
    w = World(kit, ["tls"])
    log = kit.file("udp.log")
    kit.start(kit.internet, [sys.executable, kit.path("udp_peer.py"), "--echo", "%s:5007" % OTHER,
                             "--dns", "77.88.8.8", "--dns", "77.88.8.1", "--dns", "8.8.8.8", "--dns", "1.1.1.1",
                             "--answer", OTHER], out=log)
    netkit.wait_for_text(log, "udp ready")
    core_uid = 64125
    w.driver(*w.core_as_user(core_uid))
    try:
        before, _ = connected(w, connect_config(w.node, ["tls"]), "traffic")
        if before is None:
            return
        pids = w.core_pids()
        if check(len(pids) == 1, "traffic: one core runs", pids):
            check_core_holds(pids[0], core_uid, "traffic")
        t = Traffic(kit, "pelbux0")
        t.mtu(A["tun_mtu"], "traffic")
        t.dns("77.88.8.8", "bench.example", OTHER, "traffic")
        udp_sizes(t, "traffic")
        t.download("http://%s/big/%d" % (OTHER, 64 << 20), 64 << 20, "traffic")
        disconnected(w, before, "traffic")
    finally:
        w.save("traffic")
        w.d.close()


def group_closes(kit):
    """Connections the server closes first, at a browser's steady pace: the core's side of each
    is the first to close toward the application, so its own TCP stack holds every one of them
    in TIME_WAIT for a minute, and a new connection on the same address and port pair would go
    unanswered there. None may be lost."""
    w = World(kit, ["tls"])
    w.driver()
    try:
        before, _ = connected(w, connect_config(w.node, ["tls"]), "closes")
        if before is None:
            return
        check(PORT_RULE in port_table(kit), "closes: the engine's NAT table is in place", port_table(kit))
        t = Traffic(kit, "pelbux0")
        ports = t.server_closed(OTHER, 360, 12, "closes")
        again = len(ports) - len(set(ports))
        A["figures"]["source_ports_reused"] = again
        print("     %d connections, %d on a source port used before in the run" % (len(ports), again))
        # Bound to port 0 first, each connection draws its port at random; with the range
        # narrowed to two thousand ports (wide enough still for the core's own connections to
        # the node) many draws meet a pair used seconds before, which the core still holds in
        # TIME_WAIT. The engine's NAT table gives each a fresh port on the device. What it
        # cannot cover: a client that reuses its own pair makes the kernel's tracking drop the
        # old entry and free its port while the core may still hold it, and a later random
        # pick can land there (about one in a few thousand connections at this pace with so
        # narrow a range; without the table 49 of 360 are lost). Two are allowed for that.
        key = "net.ipv4.ip_local_port_range"
        usual = " ".join(kit.run(kit.client, ["sysctl", "-n", key]).stdout.split())
        kit.run(kit.client, ["sysctl", "-q", "-w", key + "=40000 41999"])
        try:
            ports = t.server_closed(OTHER, 360, 12, "closes", bind_first=True, may_lose=2)
        finally:
            kit.run(kit.client, ["sysctl", "-q", "-w", key + "=" + usual])
        again = len(ports) - len(set(ports))
        A["figures"]["bound_source_ports_reused"] = again
        print("     bound first: %d connections, %d on a source port used before in the run" % (
            len(ports), again))
        check(again >= 10, "closes: the bound connections met their own earlier pairs (the "
              "case is there to be lost)", again)
        disconnected(w, before, "closes")
    finally:
        w.save("closes")
        w.d.close()


def rung_of_port(port):
    return list(PORTS.values()).index(port)


def group_ladder(kit):
    forms = list(PORTS)
    w = World(kit, forms)
    w.driver()
    try:
        doc = connect_config(w.node, forms)
        before, _ = connected(w, doc, "ladder")
        if before is None:
            return
        sockets_only(w, "ladder")
        texts = [l.split("[desktop] ", 1)[1] for l in w.d.logs() if "[desktop] " in l]
        for t in texts:
            if re.match(r"Предполётная|Карта ступеней|Гонка|Стартовая ступень|Ступень \d", t):
                print("     " + t)
        race = [t for t in texts if t.startswith("Гонка живого пути: ")]
        check(race and re.fullmatch(r"Гонка живого пути: 0: \d+ мс, 1: \d+ мс, 2: \d+ мс", race[0]),
              "the race: every rung answers through the real probe inbound's socket", race)
        echo = w.node.accepted(API_HOST, 80)
        check(sorted(set(echo)) == ["in-443", "in-8443", "in-9443"],
              "the race's probe-N accounts left by rung N: each form's inbound got an echo request",
              echo)
        # The rung in use now: the race's winner when it switched, else the start rung.
        switched = [t for t in texts if t.startswith("Стартовая ступень ")]
        first = [t for t in texts if t.startswith("Гонка первого подключения: ")]
        current = 0
        m = switched and re.match(r"Стартовая ступень \d→(\d)", switched[0])
        if m:
            current = int(m.group(1))
        else:
            m = first and re.search(r"ступень (\d)/", first[0])
            current = int(m.group(1)) if m else 0
        ok, out = w.fetch("/before-switch")
        check(ok, "a page through the tunnel before the switch", out)
        tags = w.node.accepted(OTHER, 80)
        print("     rung in use: %d, first page by %s" % (current, tags))

        # The hot switch: the supervisor points the balancers at the pinned rung with the core's
        # own `api bo`; new connections then leave by it.
        target = 2 if current != 2 else 1
        ok, value, _ = w.d.call("set_manual_rung", {"rung": target})
        check(ok, "set_manual_rung answers", value)
        line = w.wait(lambda: [l for l in w.d.logs() if "Хот-свитч ступени %d→%d" % (current, target) in l],
                      90, "the hot switch %d→%d" % (current, target))
        if line:
            print("     " + line[0])
            failed = [l for l in w.d.logs() if "api bo" in l or "переключить не вышло" in l]
            check(not any("не вышло" in l or "exit" in l for l in failed),
                  "the core's api bo ended with status 0", failed)
            seen = len(w.node.accepted(OTHER, 80))
            ok, out = w.fetch("/after-switch")
            check(ok, "a page through the tunnel after the switch", out)
            tags = w.node.accepted(OTHER, 80)[seen:]
            check(tags and set(tags) == {"in-%d" % list(PORTS.values())[target]},
                  "after the switch the traffic leaves by the new rung's inbound", tags)

        # A killed core: the supervisor heals the session onto a new one.
        old = w.core_pids()
        check(len(old) == 1, "one core runs", old)
        if old:
            os.kill(old[0], 9)
            healed = w.wait(lambda: [p for p in w.d.events("vpn-selfheal")
                                     if p.get("reason") == KILLED and p.get("result") == "ok"],
                            90, "the killed core healed")
            if healed:
                new = w.core_pids()
                check(len(new) == 1 and new != old, "a new core runs after the heal", (old, new))
                ok, out = w.fetch("/after-heal")
                check(ok, "a page through the tunnel after the heal", out)
                # The new core listens on the same sockets, and the API there switches rungs.
                with open(w.files.config_path) as f:
                    listens = sorted(i.get("listen") for i in json.load(f)["inbounds"] if i.get("listen"))
                check(listens == ["/run/pelbux/core/api.sock,0600", "/run/pelbux/core/probe.sock,0600"],
                      "the rebuilt configuration names the same sockets", listens)
                sockets_only(w, "after the heal")
                again = 0 if target != 0 else 1
                ok, value, _ = w.d.call("set_manual_rung", {"rung": again})
                line = w.wait(lambda: [l for l in w.d.logs() if "Хот-свитч ступени %d→%d" % (target, again) in l],
                              90, "the hot switch %d→%d on the new core" % (target, again))
                if line:
                    seen = len(w.node.accepted(OTHER, 80))
                    ok, out = w.fetch("/after-second-switch")
                    tags = w.node.accepted(OTHER, 80)[seen:]
                    check(ok and tags and set(tags) == {"in-%d" % list(PORTS.values())[again]},
                          "the new core's API socket switched the rung: traffic leaves by rung %d" % again, tags)
        disconnected(w, before, "ladder")
    finally:
        w.save("ladder")
        w.d.close()


def group_phone(kit):
    """Phone mode through a SOCKS5 peer: the device at the full tunnel's MTU, a page, UDP
    datagrams (the peer's UDP relay) and a large download through it."""
    w = World(kit, [], socks=("user", "secret"))
    log = kit.file("udp.log")
    kit.start(kit.internet, [sys.executable, kit.path("udp_peer.py"), "--echo", "%s:5007" % OTHER], out=log)
    netkit.wait_for_text(log, "udp ready")
    path = os.path.join(w.files.config_home, "app.pelbux.desktop", "phone-proxy.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"enabled": True, "host": GATEWAY, "port": 1080, "username": "user",
                   "password": "secret"}, f)
    w.driver()
    try:
        args = connect_args(None)
        args["serverHost"] = "node.invalid"
        before = snapshot(w.kit, w.files)
        ok, value, took = w.d.call("connect_vpn", args, timeout=90)
        if not check(ok and value is None, "phone: connect answers null", (value, w.d.dump())):
            return
        print("     connect took %.2f s" % took)
        connected_state(w, "phone")
        # Phone mode's device is the same user-space stack: the same NAT table serves it.
        check(PORT_RULE in port_table(kit), "phone: the engine's NAT table is in place", port_table(kit))
        ok, out = w.fetch("/phone")
        check(ok, "phone: a page through pelbux0 reaches the internet's target", out)
        tags = w.node.accepted(OTHER, 80)
        check(tags == ["in-1080"], "phone: the SOCKS5 peer carried it", (tags, w.node.lines()[-10:]))
        t = Traffic(kit, "pelbux0")
        t.mtu(A["tun_mtu"], "phone")
        udp_sizes(t, "phone")
        check(w.node.accepted(OTHER, 5007), "phone: the SOCKS5 peer relayed the datagrams",
              w.node.lines()[-10:])
        t.download("http://%s/big/%d" % (OTHER, 16 << 20), 16 << 20, "phone")
        core = core_lines(w.d.logs())
        check(any("proxy/tun: pelbux0 up" in l for l in core), "phone: the core's lines are in get_vpn_logs",
              core[-20:])
        disconnected(w, before, "phone")
    finally:
        w.save("phone")
        w.d.close()


GROUPS = {"tls": group_form("tls"), "reality": group_form("reality"),
          "xhttp": group_form("xhttp"), "ladder": group_ladder, "phone": group_phone,
          "traffic": group_traffic, "closes": group_closes}


def main_of(names, tag, body_of, figure, needs=(), middle=False):
    """The command line of a real-core test (--driver, --core-dir, --standin-bin, --results,
    --probe-host ..., --tun-mtu, NAME) and its run: body_of(NAME) in a kit of its own (prefix `tag` and
    NAME's first letters, five in all), with the time it took as the figure `figure`. `needs`:
    (program, why) pairs, a skip (77) naming why when one is missing."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--core-dir", required=True)
    ap.add_argument("--standin-bin", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--probe-host", action="append", default=[])
    ap.add_argument("--tun-mtu", type=int, required=True)
    ap.add_argument("name", choices=sorted(names))
    a = ap.parse_args()
    netkit.skip_unless_able()
    for program, why in needs:
        if not shutil.which(program):
            print("SKIP: " + why)
            sys.exit(netkit.SKIP)
    core_bin = real_node.core_dir_or_skip(os.path.realpath(a.core_dir))
    A.update(driver=os.path.realpath(a.driver), core_bin=core_bin,
             core=os.path.join(core_bin, "xray"), standin_bin=os.path.realpath(a.standin_bin),
             results=a.results, probe_hosts=a.probe_host, tun_mtu=a.tun_mtu, figures={})
    started = time.monotonic()
    try:
        netkit.run_checks(tag + a.name[:5 - len(tag)], body_of(a.name), middle=middle)
    finally:
        A["figures"][figure] = round(time.monotonic() - started, 1)
        print("     figures: %s" % json.dumps(A["figures"]))


def main():
    main_of(GROUPS, "rc", GROUPS.get, "group_s")


if __name__ == "__main__":
    main()
