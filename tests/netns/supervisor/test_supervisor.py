#!/usr/bin/env python3
"""A supervised session of the real engine through pelbux-driver, with the stand-in core, in a
client and an "internet" namespace of its own.

    test_supervisor.py --driver PATH --standin-bin DIR

One connect, then in order (each step waits for the supervisor's own tick, never a fixed time):
the core killed with SIGKILL heals onto a new core with the routes back; the diagnostics report of
the live session, replaced by a later cycle; a pinned rung is
switched to through the core's API (visible in the stand-in's API record); the uplink's address
removed defers the heal without an event, a new address then heals onto it; a refused switch
rolls back and rebuilds; a deleted split route heals once at the next route check; a disconnect during
a slow rebuild answers after the teardown's wait, nothing follows it and the diagnostics answer
null. With --case sockets: the core's run directory emptied mid-session heals onto fresh sockets.
Skips (exit 77, with the reason) without root or /dev/net/tun.
"""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "netkit"))
sys.path.insert(0, os.path.join(HERE, "..", "engine"))
import netkit  # noqa: E402
from client import Driver, Files, HOSTS, PORT_RULE, RESOLV_BEFORE, port_table, snapshot  # noqa: E402

SERVER = "203.0.113.7"
SERVICE = "203.0.113.10"  # where the probe hosts' names lead in the test's hosts file
UUID = "6f0c4a52-8d3e-4b7a-9a41-2f6d0b9c1e35"
# Two direct rungs (ports 443 and 8443) so that a rung can be switched to.
CONNECT_CONFIG = json.dumps({"mainServer": {"host": SERVER, "serverName": "node.example",
                                            "transports": [{"kind": "vision", "port": 443},
                                                           {"kind": "vision", "port": 8443}]}})
KILLED = "процесс Xray завершился"
ADDRESS = "локальный адрес интерфейса больше не действителен"
ROUTES = "маршруты туннеля исчезли из системы"
SOCKETS = "сокеты ядра исчезли из системы"


def check(cond, what, detail=""):
    # The details here are log excerpts, longer than the kit's default cut.
    return netkit.check(cond, what, detail, limit=6000)


def connect_args():
    return {"serverHost": SERVER, "serverName": "Test node", "serverDomain": "node.example",
            "xrayPort": 443, "vlessUuid": UUID, "connectConfig": CONNECT_CONFIG,
            "configSource": "server", "authToken": None, "viaRu": None, "configRev": None}


class Session:
    def __init__(self, kit, files, driver):
        self.kit, self.files, self.d = kit, files, driver
        self.script = {"api_record": files.api_record}
        self.files.set_script(self.script)

    def script_with(self, **keys):
        self.script.update(keys)
        self.files.set_script(self.script)

    def heals(self, reason=None):
        return [(i, p) for i, p in enumerate(self.d.events("vpn-selfheal"))
                if reason is None or p.get("reason") == reason]

    def wait(self, pred, timeout, what):
        got = netkit.poll(pred, timeout)
        if got:
            return got
        lines = self.log_lines()
        own = [l for l in lines if not l.startswith("[desktop] XRAY")]
        tail = "\n".join(own[-30:] + lines[-5:])
        check(False, what + " (within %d s)" % timeout, tail + "\n--- driver ---\n" + self.d.dump()[-1500:])
        return None

    def wait_heal(self, reason, result, count, timeout=40):
        return self.wait(lambda: [p for _, p in self.heals(reason) if p.get("result") == result][count - 1:],
                         timeout, "vpn-selfheal %s for %s" % (result, reason))

    def log_lines(self):
        return self.d.logs()

    def wait_log(self, part, timeout=40):
        return self.wait(lambda: [l for l in self.log_lines() if part in l], timeout, "log line: " + part)

    def starts_so_far(self):
        try:
            with open(self.files.script + ".starts") as f:
                return int(f.read().strip() or 0)
        except FileNotFoundError:
            return 0

    def core_pid(self):
        return self.files.core_start()["pid"]

    def api_lines(self):
        try:
            with open(self.files.api_record) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def routes_back(self, what):
        u = self.kit.uplink
        r = self.kit.run(self.kit.client, ["ip", "route", "show"], check=False).stdout
        check("0.0.0.0/1 dev pelbux0" in r and "128.0.0.0/1 dev pelbux0" in r,
              what + ": the split routes are back", r)
        check("%s via 192.168.150.1 dev %s" % (SERVER, u) in r, what + ": the bypass route is back", r)
        t = self.kit.run(self.kit.client, ["ip", "route", "show", "table", "100"], check=False).stdout
        check("default via 192.168.150.1 dev %s" % u in t, what + ": table 100 is back", t)
        rules = self.kit.run(self.kit.client, ["ip", "rule", "show"], check=False).stdout
        check("fwmark 0xff lookup 100" in rules, what + ": the policy rule is back", rules)
        # Matched by the device's name, the engine's NAT rule outlives the device's rebuild.
        table = port_table(self.kit)
        check(PORT_RULE in table, what + ": the NAT table's rule is still there", table)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


REPORT_KEYS = ["at_ms", "current_rung", "diagnoses", "history", "manual_rung", "public", "rungs",
               "scan_rounds", "session_ms", "switches_in_session", "traffic_alive"]
RUNG_KEYS = ["current", "direct", "exit", "ok_streak", "quarantined", "rung", "verdict", "via"]


def diagnostics(s):
    # Polled: only a failed answer is a check of its own.
    ok, value, _ = s.d.call("get_diagnostics")
    if not ok:
        check(False, "get_diagnostics answers", value)
        return None
    return value


def diagnostics_live(s):
    """The supervisor's snapshot of the live session, as the page polls it: the report with its
    keys in byte order, one entry per rung of the two-rung ladder with the labels of the last
    connect. Taken once the first heal is over (so without a wait of its own); gives the report
    for a later look."""
    first = s.wait(lambda: diagnostics(s), 60, "a diagnostics report of the live session")
    if not first:
        return None
    check(list(first) == REPORT_KEYS, "the report's keys in byte order", list(first))
    rungs = first.get("rungs", [])
    check([r.get("rung") for r in rungs] == [0, 1], "one entry per rung", rungs)
    for r in rungs:
        check(list(r) == RUNG_KEYS, "a rung's keys in byte order", list(r))
        check(r.get("direct") is True and r.get("via") is None and r.get("exit") is not None,
              "a direct rung: no relay, the main server as exit", r)
    check(first.get("scan_rounds", 0) >= 1, "the connect's rung verdicts count as a round", first)
    check(first.get("manual_rung") is None, "no rung pinned", first)
    check(first.get("public") in ("Clean", "Interfered", "Dead"), "a public state", first)
    return first


def diagnostics_replaced(s, first):
    if first:
        s.wait(lambda: (diagnostics(s) or {}).get("at_ms", 0) > first["at_ms"], 40,
               "a later cycle replaces the snapshot")


def heal_after_kill(s):
    old = s.core_pid()
    os.kill(old, 9)
    s.wait_heal(KILLED, "healing", 1)
    if s.wait_heal(KILLED, "ok", 1):
        new = s.core_pid()
        check(new != old and alive(new), "a killed core heals onto a new core", (old, new))
        order = [p["result"] for _, p in s.heals(KILLED)]
        check(order == ["healing", "ok"], "healing, then ok", order)
        s.routes_back("after the kill")


def address_removed_then_new(s):
    u = s.kit.uplink
    events_before = len(s.heals())
    s.kit.run(s.kit.client, ["ip", "addr", "del", "192.168.150.2/24", "dev", u])
    s.wait_log("[desktop] Самолечение отложено (%s): сеть недоступна, жду" % ADDRESS)
    check(len(s.heals()) == events_before, "a deferred heal sends no event", s.heals())
    s.kit.run(s.kit.client, ["ip", "addr", "add", "192.168.150.3/24", "dev", u])
    s.kit.run(s.kit.client, ["ip", "route", "replace", "default", "via", "192.168.150.1", "dev", u])
    if s.wait_heal(ADDRESS, "ok", 1, timeout=60):
        check([p["result"] for _, p in s.heals(ADDRESS)] == ["healing", "ok"],
              "the heal onto the new address, once", s.heals(ADDRESS))
        check(any("[desktop] Основной интерфейс: %s (192.168.150.3)" % u in l for l in s.log_lines()),
              "the rebuild took the new address")
        s.routes_back("after the new address")


def hot_switch(s):
    ok, value, _ = s.d.call("set_manual_rung", {"rung": 1})
    check(ok, "set_manual_rung answers", value)
    line = s.wait_log("[desktop] Хот-свитч ступени 0→1")
    if not line:
        return
    calls = [l for l in s.api_lines()]
    prog = os.path.join(STANDIN_BIN, "xray-x86_64-unknown-linux-gnu")
    want_main = [prog, "api", "bo", "--server=unix:///run/pelbux/core/api.sock", "-t", "2", "-b", "bal-main", "rung-1"]
    check(any(c["api"] == want_main and c["cwd"] == STANDIN_BIN for c in calls),
          "the hot switch's api bo line, argv and working directory", calls)
    check(any(c["api"][-2:] == ["bal-voice", "voice-rung-1"] for c in calls), "the voice balancer too", calls)
    core_log = "\n".join(s.log_lines())
    check("rung-1" in core_log and "bal-main" in core_log, "the override in the core's log")


def refused_switch(s, since_switch):
    # The core that the address heal started refuses the voice balancer; another pin is acted on
    # 25 s after the last switch at the earliest.
    time.sleep(max(0.0, 26 - (time.monotonic() - since_switch)))
    recorded = len(s.api_lines())
    old_pid = s.core_pid()
    ok, value, _ = s.d.call("set_manual_rung", {"rung": 0})
    check(ok, "set_manual_rung 0 answers", value)
    if not s.wait_log("[desktop] Хот-свитч не удался (", timeout=40):
        return
    s.wait_log("[desktop] Переключение завершено: ")
    tried = [c["api"][-2:] for c in s.api_lines()[recorded:]]
    check(tried[:3] == [["bal-main", "rung-0"], ["bal-voice", "voice-rung-0"], ["bal-main", "rung-1"]],
          "the refused override, then the balancer switched before it rolled back", tried)
    check(s.core_pid() != old_pid, "the refused switch rebuilt with a new core")
    s.routes_back("after the rebuild of a refused switch")


def deleted_route(s):
    s.kit.run(s.kit.client, ["ip", "route", "del", "0.0.0.0/1", "dev", "pelbux0"])
    # The route check runs once a minute.
    if s.wait_heal(ROUTES, "ok", 1, timeout=90):
        time.sleep(6)  # one more tick
        check([p["result"] for _, p in s.heals(ROUTES)] == ["healing", "ok"],
              "exactly one heal for the deleted route", s.heals(ROUTES))
        s.routes_back("after the route heal")


def disconnect_during_slow_rebuild(s, last_heal_at, base):
    # A heal is spaced 25 s from the previous one; the next core makes its device late.
    time.sleep(max(0.0, 26 - (time.monotonic() - last_heal_at)))
    s.script_with(tun_delay_ms=40000)
    healing = len([1 for _, p in s.heals(KILLED) if p["result"] == "healing"])
    os.kill(s.core_pid(), 9)
    if not s.wait_heal(KILLED, "healing", healing + 1):
        return
    time.sleep(1.0)  # inside the rebuild's adapter wait
    ok, value, took = s.d.call("disconnect_vpn", timeout=60)
    print("     disconnect took %.2f s" % took)
    check(ok and value is None, "disconnect answers null", value)
    check(5.0 <= took < 30.0, "disconnect waits about 6 s for the rebuild", took)
    events = len(s.d.lines)
    after = snapshot(s.kit, s.files)
    time.sleep(8)
    late = [l for l in s.d.lines[events:] if l.get("event") in ("vpn-selfheal", "vpn-transport", "vpn-pulse")]
    check(not late, "no event after the disconnect", late)
    check(snapshot(s.kit, s.files) == after, "no route change after the disconnect")
    check("pelbux0" not in after["links"] and "pelbux0" not in after["routes"],
          "the device and its routes are gone", after)
    check(after["table100"].strip() == "", "table 100 is empty", after["table100"])
    check(after["rules"] == base["rules"], "the rules as before the connect", after["rules"])
    check(SERVER not in after["routes"], "the bypass route is gone", after["routes"])
    check(after["resolv"] == RESOLV_BEFORE, "the resolver file as before", after["resolv"])
    check(diagnostics(s) is None, "get_diagnostics answers null after the disconnect")


def give_probe_hosts_names(files, hosts):
    """The supervisor's probe rounds resolve their targets on the client first. The tunnel's
    resolvers sit behind rungs that refuse, so a lookup through them waits out every resolver's
    timeouts (about 30 s a name) and one round holds the tick, and the pin behind it, for a
    minute. In the hosts file the names resolve at once; the probes then fail fast at the
    refused rung, as they would on a network whose node is down."""
    with open(files.hosts, "wb") as f:
        f.write(HOSTS + "".join("%s %s\n" % (SERVICE, h) for h in hosts).encode())


def run(kit, files):
    base = snapshot(kit, files)
    d = Driver(kit, files, DRIVER)
    s = Session(kit, files, d)
    try:
        ok, value, took = d.call("connect_vpn", connect_args(), timeout=60)
        if not check(ok and value is None, "connect answers null", (value, d.dump())):
            return
        print("     connect took %.2f s" % took)
        heal_after_kill(s)
        report = diagnostics_live(s)
        hot_switch(s)
        diagnostics_replaced(s, report)
        switched_at = time.monotonic()
        # Every core started from here on (the address heal's first) refuses the voice balancer;
        # the API answers from the running core, which reads its script when it starts. The
        # starts so far are counted by the stand-in and keep their script; probe rounds may
        # have rebuilt more often than the heals above, so no fixed start number is assumed.
        s.script_with(starts=[{"api_fail": []}] * s.starts_so_far(), api_fail=["bal-voice"])
        address_removed_then_new(s)
        refused_switch(s, switched_at)
        deleted_route(s)
        disconnect_during_slow_rebuild(s, time.monotonic(), base)
    finally:
        d.close()


def run_sockets_removed(kit, files):
    """The core's run directory emptied under a live session (a tmpfiles clean-up, an
    administrator): the tunnel runs on, but the next probe round finds no gate socket; that is a
    broken core session, healed onto a new core with fresh sockets, after which the rounds reach
    the gate again."""
    base = snapshot(kit, files)
    d = Driver(kit, files, DRIVER)
    s = Session(kit, files, d)
    try:
        ok, value, took = d.call("connect_vpn", connect_args(), timeout=60)
        if not check(ok and value is None, "connect answers null", (value, d.dump())):
            return
        if not s.wait_log("[desktop] Запуск пробы: "):
            return
        old = s.core_pid()
        core_dir = os.path.join(files.run, "core")
        check(os.path.exists(os.path.join(core_dir, "probe.sock")), "(the gate's socket is there)",
              sorted(os.listdir(files.run)))
        for name in os.listdir(files.run):  # the mount point itself stays
            path = os.path.join(files.run, name)
            if os.path.isdir(path) and not os.path.islink(path):
                for root, dirs, names in os.walk(path, topdown=False):
                    for n in names:
                        os.unlink(os.path.join(root, n))
                    for n in dirs:
                        os.rmdir(os.path.join(root, n))
                os.rmdir(path)
            else:
                os.unlink(path)
        gone = s.wait_log("[desktop] Проба прервана: локальный вход в туннель не отвечает (gate connect: No "
                          "such file or directory", timeout=60)
        check(gone, "the next round finds the gate's socket gone")
        if not s.wait_heal(SOCKETS, "ok", 1, timeout=60):
            return
        check([p["result"] for _, p in s.heals(SOCKETS)] == ["healing", "ok"], "one heal, healing then ok",
              s.heals())
        new = s.core_pid()
        check(new != old and alive(new) and not alive(old), "a new core replaced the old one", (old, new))
        check(all(os.path.exists(os.path.join(core_dir, n)) for n in ("probe.sock", "api.sock")),
              "the new core listens on fresh sockets", os.listdir(core_dir) if os.path.isdir(core_dir) else None)
        s.routes_back("after the heal")

        def next_round():
            # The log keeps its newest lines only: count from the heal's own line.
            lines = s.log_lines()
            healed = [i for i, l in enumerate(lines) if "[desktop] Самолечение: туннель пересобран" in l]
            if not healed:
                return None
            lines = lines[healed[-1] + 1:]
            starts = [i for i, l in enumerate(lines) if "[desktop] Запуск пробы: " in l]
            if not starts:
                return None
            rest = lines[starts[0] + 1:]
            # The round's outcome: an abort at the gate, or a target's own line.
            for l in rest:
                if "Проба прервана" in l or "[desktop] Проба " in l:
                    return l
            return None
        line = netkit.poll(next_round, 60)
        check(line and "gate connect" not in line and "Проба прервана" not in line,
              "the next round reaches the gate", line)
        ok, value, _ = d.call("disconnect_vpn", timeout=30)
        check(ok and value is None, "disconnect answers null", value)
        after = snapshot(kit, files)
        check(after == base, "everything restored after the disconnect",
              {k: (base[k], after[k]) for k in base if base[k] != after[k]})
    finally:
        d.close()


DRIVER = None
STANDIN_BIN = None


def main():
    global DRIVER, STANDIN_BIN
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--standin-bin", required=True)
    ap.add_argument("--probe-host", action="append", default=[],
                    help="a host the supervisor's probes resolve (repeatable)")
    ap.add_argument("--case", choices=("live", "sockets"), default="live")
    a = ap.parse_args()
    DRIVER = os.path.realpath(a.driver)
    STANDIN_BIN = os.path.realpath(a.standin_bin)
    netkit.skip_unless_able()

    def suite(kit):
        files = Files(kit)
        files.api_record = kit.file("api-record.jsonl")
        give_probe_hosts_names(files, a.probe_host)
        # The control probe beside the tunnel (a TCP connect to the service's port 443) finds
        # the uplink alive, so failed rounds read as a blocked tunnel, never as a dead network.
        kit.http_target([SERVICE], port=443)
        started = time.monotonic()
        (run_sockets_removed if a.case == "sockets" else run)(kit, files)
        print("     the suite took %.0f s" % (time.monotonic() - started))

    netkit.run_checks("psv" if a.case == "live" else "pss", suite)


if __name__ == "__main__":
    main()
