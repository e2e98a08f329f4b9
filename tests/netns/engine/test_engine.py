#!/usr/bin/env python3
"""The real engine through pelbux-driver in private network namespaces, with the stand-in core.

    test_engine.py --driver PATH --standin-bin DIR GROUP

Groups: main, refusals, busy, adapter, resolvectl, crash, lock, traffic, credentials, hostroutes, failclosed. Each makes its own namespaces and
skips (exit 77, with the reason) without root or /dev/net/tun.
"""
import argparse
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "netkit"))
sys.path.insert(0, HERE)
import netkit  # noqa: E402
from tunnel_traffic import Traffic  # noqa: E402
from client import (Driver, Files, PORT_RULE, RESOLV_BEFORE, TUNNEL_RESOLV,  # noqa: E402
                    connect_errno_as_nobody, differences, port_table, snapshot)

DRIVER = None
STANDIN_BIN = None
TUN_MTU = None

SERVER = "203.0.113.7"
UUID = "6f0c4a52-8d3e-4b7a-9a41-2f6d0b9c1e35"
TEXT = {
    "Permission": "Не хватает прав администратора. Закройте PELBUX и запустите его от имени "
                  "администратора.",
    "TunDriver": "Не удалось создать сетевой адаптер PELBUX: система не дала установить драйвер. "
                 "Перезагрузите компьютер и попробуйте снова.",
    "AdapterDown": "Сетевой адаптер PELBUX не поднялся. Подключитесь ещё раз; если не помогает — "
                   "перезагрузите компьютер.",
    "Routes": "Не удалось прочитать или изменить сетевые маршруты системы. Отключите другие "
              "VPN-программы и попробуйте снова.",
    "Network": "Сеть на компьютере недоступна или сменилась. Проверьте интернет и подключитесь "
               "снова.",
    "PortBusy": "Локальный порт занят другой программой. Закройте другие VPN-клиенты и "
                "подключитесь снова.",
    "FilesDamaged": "Файлы PELBUX недоступны или повреждены. Переустановите приложение.",
    "ConnectFailed": "Не удалось подключиться. Попробуйте ещё раз, а если ошибка повторяется — "
                     "пришлите логи в поддержку.",
    "IPv6": "Включён системный IPv6 — с ним полный туннель работать не будет. Отключите IPv6 и "
            "попробуйте снова.",
}


check = netkit.check


def connect_args(host=SERVER, name="Test node"):
    return {"serverHost": host, "serverName": name, "serverDomain": "node.example",
            "xrayPort": 443, "vlessUuid": UUID, "connectConfig": None, "configSource": None,
            "authToken": None, "viaRu": None, "configRev": None}


def bypass_from_logs(lines):
    """The out-of-tunnel addresses the client logged; the server alone when it logged none."""
    for l in lines:
        m = re.search(r"\[desktop\] Вне туннеля: (.*)$", l)
        if m:
            return m.group(1).split(", ")
    return [SERVER]


def lines_of(text):
    # ip pads some lines with a trailing blank.
    return {l.rstrip() for l in text.splitlines()}


def expected_session_state(kit, before, bypass):
    """The namespace as a session leaves it, from the state before and the bypass list."""
    u = kit.uplink
    routes = lines_of(before["routes"])
    routes |= {"0.0.0.0/1 dev pelbux0 scope link", "128.0.0.0/1 dev pelbux0 scope link",
               "198.18.0.0/30 dev pelbux0 proto kernel scope link src 198.18.0.1"}
    # The fail-closed routes behind the split routes, for the life of the session.
    routes |= {"blackhole 0.0.0.0/1 metric 65535", "blackhole 128.0.0.0/1 metric 65535"}
    routes |= {"%s via 192.168.150.1 dev %s" % (a, u) for a in bypass}
    return {
        "routes": routes,
        "table100": {"default via 192.168.150.1 dev %s" % u},
        "rules": lines_of(before["rules"]) | {"100:\tfrom all fwmark 0xff lookup 100"},
    }


def check_session_state(kit, files, before, bypass, what):
    now = snapshot(kit, files)
    want = expected_session_state(kit, before, bypass)
    check(lines_of(now["routes"]) == want["routes"], what + ": exactly the split, device "
          "and bypass routes added", (sorted(want["routes"]), now["routes"]))
    check(lines_of(now["table100"]) == want["table100"], what + ": table 100 holds the "
          "uplink's default route", now["table100"])
    check(lines_of(now["rules"]) == want["rules"], what + ": the policy rule at priority "
          "100", now["rules"])
    r = kit.run(kit.client, ["ip", "-4", "-o", "addr", "show", "dev", "pelbux0"], check=False)
    check("inet 198.18.0.1/30" in r.stdout and r.stdout.count("inet ") == 1,
          what + ": pelbux0 holds 198.18.0.1/30", r.stdout + r.stderr)
    r = kit.run(kit.client, ["ip", "link", "show", "pelbux0"], check=False)
    check(("mtu %d " % TUN_MTU) in r.stdout and ",UP" in r.stdout,
          what + ": pelbux0 is up with MTU %d" % TUN_MTU, r.stdout)
    table = port_table(kit)
    check(table.count("snat to") == 1 and PORT_RULE in table and "hook postrouting" in table,
          what + ": the engine's NAT table holds its one rule", table)
    # Nothing but that table: the machine's own rules are as they were.
    check(now["nft"].replace(table, "") == before["nft"], what + ": no other firewall change",
          (before["nft"], now["nft"]))
    return now


def wait_gone(pid, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def new_kit(tag):
    kit = netkit.NetKit.create(tag)
    kit.up()
    return kit, Files(kit)


# ---------------------------------------------------------------------------------------------
def group_main(kit, files):
    before = snapshot(kit, files)
    d = Driver(kit, files, DRIVER)
    try:
        ok, value, _ = d.call("tunnel_traffic")
        check(ok and value is None, "tunnel_traffic answers null before a session", value)
        ok, value, took = d.call("connect_vpn", connect_args())
        if not check(ok and value is None, "connect answers null", (value, d.dump())):
            return
        print("     connect took %.2f s" % took)
        payloads = d.events("vpn-stage")
        stages = [p.get("stage") for p in payloads]
        racing = [p for p in payloads if p.get("stage") == "racing"]
        check(stages[:4] == ["scanning", "starting", "routes", "probing"] and len(racing) >= 1
              and stages[4:] == ["racing"] * len(racing), "stages in order", stages)
        check(len({p.get("total") for p in racing}) == 1 and racing[0].get("total", 0) >= 1
              and all(0 <= p.get("done", -1) <= p["total"] for p in racing),
              "the race names its candidates' number in every stage", racing)
        ok, running, _ = d.call("get_vpn_status")
        check(ok and running is True, "get_vpn_status is true while connected", running)
        logs = d.logs()
        bypass = bypass_from_logs(logs)
        check(SERVER in bypass, "the server is kept outside the tunnel", bypass)
        check_session_state(kit, files, before, bypass, "connected")
        check(files.read_resolv() == TUNNEL_RESOLV, "resolver file holds the four tunnel lines",
              files.read_resolv())
        check(os.path.exists(files.backup) and stat.S_IMODE(os.stat(files.backup).st_mode) == 0o600
              and open(files.backup, "rb").read() == RESOLV_BEFORE,
              "the original resolver text is kept in a root-only copy")

        st = os.stat(files.config_path)
        check(stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 0,
              "configuration file is root's at mode 0600", oct(st.st_mode))
        check(UUID in open(files.config_path).read(), "configuration carries the VLESS id")
        check(not os.path.exists(files.tmp_config_path), "nothing written under TMPDIR")
        rec = files.core_start()
        check(rec["argv"] == [os.path.join(STANDIN_BIN, "xray-x86_64-unknown-linux-gnu"), "run", "-c",
                              files.CONFIG_INSIDE], "core arguments", rec["argv"])
        check(rec["cwd"] == STANDIN_BIN, "core working directory is the program's", rec["cwd"])
        env = rec["env"]
        check(env.get("XRAY_LOCATION_ASSET") == STANDIN_BIN, "XRAY_LOCATION_ASSET", env)
        check(env.get("PATH") == "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
              "the core's PATH is the fixed one", env.get("PATH"))
        allowed = {"PATH", "LANG", "LC_ALL", "HOME", "USER", "TMPDIR", "XDG_CONFIG_HOME",
                   "XRAY_LOCATION_ASSET", "XRAY_STANDIN_SCRIPT", "DISPLAY", "WAYLAND_DISPLAY",
                   "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME",
                   "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP", "XAUTHORITY"}
        check(set(env) <= allowed, "the core inherits nothing else", sorted(set(env) - allowed))
        check(os.path.exists("/proc/%d" % rec["pid"]), "the core runs")
        for line in ("[desktop] Подготовка полного туннеля", "[desktop] Full-tunnel активирован через pelbux0",
                     "[desktop] Конфиг Xray записан: " + files.CONFIG_INSIDE):
            check(any(l.endswith(line) for l in logs), "log: " + line)

        # Traffic into the device counts: the stand-in answers echo requests on it.
        ok, first, _ = d.call("tunnel_traffic")
        check(ok and isinstance(first, dict) and list(first) == ["rx", "tx"],
              "tunnel_traffic answers {rx, tx} during a session", first)
        kit.run(kit.client, ["ping", "-c", "3", "-i", "0.2", "-W", "1", "203.0.113.50"], check=False)
        ok, second, _ = d.call("tunnel_traffic")
        check(ok and second["tx"] > first["tx"] and second["rx"] > first["rx"],
              "the counters grow with traffic", (first, second))

        ok, value, _ = d.call("disconnect_vpn")
        check(ok and value is None, "disconnect answers null", value)
        check(wait_gone(rec["pid"]), "the core is gone after the disconnect")
        after = snapshot(kit, files)
        check(after == before, "disconnect restores routes, rules, addresses and resolver file "
              "byte for byte", differences(before, after))
        check(not os.path.exists(files.config_path), "configuration file deleted")
        check(not os.path.exists(files.backup), "the resolver copy is dropped once restored")
        ok, value, _ = d.call("tunnel_traffic")
        check(ok and value is None, "tunnel_traffic answers null after the session", value)

        # The exit path: the window destroyed while connected stops the session on the spot.
        ok, value, _ = d.call("connect_vpn", connect_args())
        check(ok and value is None, "connect again", value)
        rec = files.core_start()
        d.send({"window_event": "destroyed"})
        ok, running, _ = d.call("get_vpn_status")
        check(ok and running is False, "no session after the window is destroyed", running)
        check(wait_gone(rec["pid"]), "the exit path killed the core")
        after = snapshot(kit, files)
        check(after == before, "the exit path restores everything", differences(before, after))
        check(not os.path.exists(files.config_path), "the exit path deleted the configuration")
    finally:
        rc = d.close()
    check(rc == 0, "the driver ends cleanly", d.dump())


def group_refusals(kit, files):
    before = snapshot(kit, files)

    def refused(driver, what, text, args=None):
        ok, value, _ = driver.call("connect_vpn", args or connect_args())
        check(not ok and value == text, what + ": answers its text", value)
        after = snapshot(kit, files)
        check(after == before, what + ": leaves nothing behind", differences(before, after))
        check(not os.path.exists(files.record), what + ": no core was started")
        stages = driver.events("vpn-stage")
        check(not any(p.get("stage") in ("starting", "routes") for p in stages),
              what + ": no start stage", stages)

    d = Driver(kit, files, DRIVER, as_user=65534)
    try:
        refused(d, "not root", TEXT["Permission"])
    finally:
        d.close()

    d = Driver(kit, files, DRIVER)
    try:
        refused(d, "unresolvable server", TEXT["Network"], connect_args("node.invalid"))
        kit.run(kit.client, ["ip", "-6", "addr", "add", "2001:db8:150::2/64", "dev", kit.uplink, "nodad"])
        kit.run(kit.client, ["ip", "-6", "route", "add", "default", "via", "2001:db8:150::1", "dev", kit.uplink])
        before = snapshot(kit, files)
        refused(d, "IPv6 default route", TEXT["IPv6"])
        kit.run(kit.client, ["ip", "-6", "route", "del", "default"])
        kit.run(kit.client, ["ip", "-6", "addr", "del", "2001:db8:150::2/64", "dev", kit.uplink])
        before = snapshot(kit, files)
    finally:
        d.close()

    # The build-tree place of the core is hidden from this client only.
    d = Driver(kit, files, DRIVER, hide=[STANDIN_BIN])
    try:
        refused(d, "no core program", TEXT["FilesDamaged"])
        logs = d.logs()
        check(any(l.endswith("[desktop] Ошибка: " + TEXT["FilesDamaged"]) for l in logs),
              "no core program: logged", logs[-5:])
        if os.path.exists(files.config_path):
            check(stat.S_IMODE(os.stat(files.config_path).st_mode) == 0o600,
                  "no core program: the configuration left for the next connect is 0600")
    finally:
        d.close()


def listen_in(kit, ports):
    code = ("import socket,sys,time\nss=[]\nfor p in sys.argv[1:]:\n"
            " s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            " s.bind(('127.0.0.1',int(p)));s.listen(8);ss.append(s)\n"
            "print('listening',flush=True)\ntime.sleep(3600)\n")
    log = kit.file("listeners.log")
    p = kit.start(kit.client, [sys.executable, "-c", code] + [str(x) for x in ports], out=log)
    netkit.wait_for_text(log, "listening")
    return p


def group_busy(kit, files):
    before = snapshot(kit, files)
    d = Driver(kit, files, DRIVER)
    try:
        # Another program holds the ports the core's API and probe inbound once listened on: no
        # matter now. The core listens on no TCP port of the machine, only on its two sockets,
        # 0600 in the root-only run directory, which another user cannot connect to; what a
        # killed core left there does not stop the start.
        holder = listen_in(kit, [15490, 15491, 15492, 15493, 15500, 15501, 15502, 15503])
        sockets = os.path.join(files.run, "core")
        os.makedirs(sockets, mode=0o700, exist_ok=True)
        for name in ("api.sock", "api.sock.lock", "probe.sock", "probe.sock.lock"):
            with open(os.path.join(sockets, name), "w") as f:
                f.write("left by a killed core")
        ok, value, _ = d.call("connect_vpn", connect_args())
        check(ok and value is None, "old ports held, leftovers in the socket directory: the connect succeeds",
              (value, d.dump()))
        if ok:
            doc = json.load(open(files.config_path))
            listens = sorted((i["tag"], i["listen"]) for i in doc["inbounds"] if "listen" in i)
            check(listens == [("api-in", "/run/pelbux/core/api.sock,0600"),
                              ("probe-in", "/run/pelbux/core/probe.sock,0600")] and
                  not any("port" in i for i in doc["inbounds"] if i["tag"] != "tun-in"),
                  "the core's inbounds are the two sockets, without a port", doc["inbounds"])
            rec = files.core_start()
            tcp = [l for l in kit.run(kit.client, ["ss", "-Hltnp"]).stdout.splitlines()
                   if "pid=%d," % rec["pid"] in l and "%pelbux0-n:" not in l]
            check(not tcp, "ss -ltn: no TCP listener of the core's", tcp)
            modes = {n: stat.S_IMODE(os.stat(os.path.join(sockets, n)).st_mode) for n in ("api.sock", "probe.sock")}
            check(modes == {"api.sock": 0o600, "probe.sock": 0o600} and
                  stat.S_ISSOCK(os.stat(os.path.join(sockets, "api.sock")).st_mode) and
                  stat.S_IMODE(os.stat(sockets).st_mode) == 0o700,
                  "the sockets are the new core's, 0600 in a 0700 directory", modes)
            for name in ("api.sock", "probe.sock"):
                got = connect_errno_as_nobody(kit, os.path.join(sockets, name))
                check(got == "13", "another user cannot connect to %s (EACCES)" % name, got)
            ok, value, _ = d.call("disconnect_vpn")
            check(ok and wait_gone(rec["pid"]), "the session disconnects", value)
            check(os.listdir(sockets) == [], "the disconnect takes the core's sockets away", os.listdir(sockets))
        after = snapshot(kit, files)
        check(after == before, "held ports: nothing left behind", differences(before, after))
        kit.stop(holder)
        os.unlink(files.record)

        # No default route: the core starts, the route set-up has nothing to route through.
        kit.run(kit.client, ["ip", "route", "del", "default"])
        before = snapshot(kit, files)
        ok, value, _ = d.call("connect_vpn", connect_args())
        check(not ok and value == TEXT["Network"], "no default route: Network", value)
        logs = d.logs()
        check(any(l.endswith("[desktop] Не удалось определить основной интерфейс") for l in logs),
              "no default route: no uplink logged")
        rec = files.core_start()
        check(wait_gone(rec["pid"]), "no default route: the core was killed")
        after = snapshot(kit, files)
        check(after == before, "no default route: nothing left behind", differences(before, after))
        check(not os.path.exists(files.config_path), "no default route: configuration deleted")
    finally:
        d.close()


def group_adapter(kit, files):
    # A core whose device comes late: after the early-exit watch, announced by its line or
    # not. The wait notices it either way and the connect goes on.
    for name, script in (("announced", {"tun_delay_ms": 1200}),
                         ("without its line", {"tun_delay_ms": 1200, "up_line": False})):
        files.set_script(script)
        d = Driver(kit, files, DRIVER)
        try:
            ok, value, took = d.call("connect_vpn", connect_args(), timeout=90)
            check(ok and value is None, "a device that comes late (%s): the connect succeeds" % name,
                  (value, d.logs()[-10:]))
            print("     late device (%s): connect after %.2f s" % (name, took))
            ok, value, _ = d.call("disconnect_vpn")
            check(ok and value is None, "a device that came late (%s): disconnect" % name, value)
        finally:
            d.close()

    # A core whose device comes too late (here: long after the client gives up).
    files.set_script({"tun_delay_ms": 60000})
    before = snapshot(kit, files)
    d = Driver(kit, files, DRIVER)
    sockets = os.path.join(files.run, "core")
    made = []

    def watch_sockets():
        # What the core made while the device was awaited: its two sockets and their lock files.
        end = time.monotonic() + 9
        while time.monotonic() < end and len(made) < 4:
            if os.path.isdir(sockets):
                made[:] = sorted(os.listdir(sockets))
            time.sleep(0.05)

    watcher = threading.Thread(target=watch_sockets, daemon=True)
    watcher.start()
    try:
        ok, value, took = d.call("connect_vpn", connect_args(), timeout=90)
        watcher.join()
        check(not ok and value == TEXT["AdapterDown"], "a device that does not come: AdapterDown", value)
        # The wait's ten seconds: never sooner; each look is a program run, so a loaded
        # machine adds to the last one (the upper bound keeps a margin of several times).
        print("     AdapterDown after %.2f s" % took)
        check(9.5 <= took <= 45, "after about 10 s", "%.2f s" % took)
        logs = d.logs()
        check(any("Адаптер не поднялся — убираю его остатки" in l for l in logs),
              "the adapter clean-up is logged")
        rec = files.core_start()
        check(wait_gone(rec["pid"]), "the core was killed")
        after = snapshot(kit, files)
        check(after == before, "everything cleaned", differences(before, after))
        check(not os.path.exists(files.config_path), "configuration deleted")
        check(made == ["api.sock", "api.sock.lock", "probe.sock", "probe.sock.lock"],
              "the core had made its sockets", made)
        left = sorted(os.listdir(sockets)) if os.path.isdir(sockets) else []
        check(left == [], "the dead core's sockets and their lock files removed", left)
    finally:
        d.close()

    # A device the core cannot make ends it with the core's start failure and the bare errno, at
    # once (the early-exit watch) or, on a core slow to get there, while the device is awaited:
    # both are the driver's fault; the device wait's failure also clears adapter leftovers.
    for name, script, waited in (("at once", {"tun": "fail:no such device"}, False),
                                 ("inside the device wait", {"tun": "fail:no such device", "tun_delay_ms": 1500},
                                  True)):
        files.set_script(script)
        before = snapshot(kit, files)
        d = Driver(kit, files, DRIVER)
        try:
            ok, value, _ = d.call("connect_vpn", connect_args(), timeout=90)
            check(not ok and value == TEXT["TunDriver"], "no device (%s): TunDriver" % name, value)
            logs = d.logs()
            check(not waited or any("Адаптер не поднялся — убираю его остатки" in l for l in logs),
                  "no device (%s): the adapter clean-up runs after the wait" % name, logs[-8:])
            check(any("Failed to start: main: failed to create server > no such device" in l for l in logs),
                  "no device (%s): the core's line is in the log" % name, logs[-12:])
            rec = files.core_start()
            check(wait_gone(rec["pid"]), "no device (%s): the core is gone" % name)
            after = snapshot(kit, files)
            check(after == before, "no device (%s): everything cleaned" % name, differences(before, after))
        finally:
            d.close()


def group_traffic(kit, files):
    """What crosses pelbux0 through the stand-in, on the device of the configured MTU: a DNS
    question (answered from the configuration's hosts), one 1,400-byte UDP datagram to an echo
    and a large TCP download from a target behind a node that carries it."""
    target = "203.0.113.11"
    kit.node(SERVER, UUID, port=443)
    kit.http_target([target])
    log = kit.file("udp.log")
    kit.start(kit.internet, [sys.executable, kit.path("udp_peer.py"), "--echo", "%s:5007" % target], out=log)
    netkit.wait_for_text(log, "udp ready")
    d = Driver(kit, files, DRIVER)
    try:
        ok, value, _ = d.call("connect_vpn", connect_args())
        if not check(ok and value is None, "connect answers null", (value, d.dump())):
            return
        t = Traffic(kit, "pelbux0")
        t.mtu(TUN_MTU, "stand-in")
        t.dns("77.88.8.8", "dns.msftncsi.com", "131.107.255.255", "stand-in")
        t.udp_echo(target, 5007, 1400, "stand-in")
        t.download("http://%s/big/%d" % (target, 64 << 20), 64 << 20, "stand-in")
        ok, value, took = d.call("disconnect_vpn")
        check(ok and value is None, "disconnect answers null", value)
        print("     disconnect took %.3f s" % took)

        # A disconnect sent the moment the connect answers finds the supervisor in the pause
        # after its first tick; the stop request ends that pause, so the answer does not wait
        # out the second (it did: 1.0 s every time). The better of two tries is judged, with
        # several times the expected tenth of a second as margin for a loaded machine.
        quick = []
        for _ in range(2):
            ok, value, _ = d.call("connect_vpn", connect_args())
            if not check(ok and value is None, "connect again", (value, d.dump())):
                return
            ok, value, took = d.call("disconnect_vpn")
            check(ok and value is None, "the quick disconnect answers null", value)
            quick.append(took)
        print("     disconnects right after the connect took %s s" % ", ".join("%.3f" % t for t in quick))
        check(min(quick) < 0.6, "a disconnect during the supervisor's pause does not wait it out", quick)
    finally:
        rc = d.close()
    check(rc == 0, "the driver ends cleanly", d.dump())


def group_resolvectl(kit, files):
    netkit_bin = os.path.join(HERE, "..", "..", "netkit", "bin")
    exec_path = os.path.realpath(netkit_bin) + ":/usr/sbin:/usr/bin:/sbin:/bin"
    env = {"NK_RESOLVECTL_LOG": files.resolvectl_log, "NK_RESOLVECTL_FAIL": files.resolvectl_fail}
    before = snapshot(kit, files)
    d = Driver(kit, files, DRIVER, exec_path=exec_path, env=env)
    try:
        ok, value, _ = d.call("connect_vpn", connect_args())
        check(ok and value is None, "connect with resolvectl", (value, d.dump()))
        calls = open(files.resolvectl_log).read().splitlines()
        want = ["dns pelbux0 77.88.8.8 77.88.8.1 8.8.8.8 1.1.1.1", "domain pelbux0 ~.",
                "default-route pelbux0 yes"]
        check([c for c in calls if c != "--version" and "revert" not in c] == want,
              "the three resolvectl verbs in order", calls)
        check(files.read_resolv() == RESOLV_BEFORE, "the resolver file is left alone")
        open(files.resolvectl_log, "w").close()
        ok, value, _ = d.call("disconnect_vpn")
        check(ok and value is None, "disconnect", value)
        calls = open(files.resolvectl_log).read().splitlines()
        check("revert pelbux0" in calls, "teardown reverts the device's DNS", calls)
        after = snapshot(kit, files)
        check(after == before, "restored", differences(before, after))

        with open(files.resolvectl_fail, "w") as f:
            f.write("domain pelbux0 ~.\n")
        open(files.resolvectl_log, "w").close()
        ok, value, _ = d.call("connect_vpn", connect_args())
        check(not ok and value == TEXT["Routes"], "a failing resolvectl verb: Routes", value)
        calls = open(files.resolvectl_log).read().splitlines()
        check("revert pelbux0" in calls and "default-route pelbux0 yes" not in calls,
              "the set-up stops at the failing verb and reverts", calls)
        after = snapshot(kit, files)
        check(after == before, "failing verb: nothing left behind", differences(before, after))
        check(not os.path.exists(files.config_path), "failing verb: configuration deleted")
    finally:
        d.close()


def group_crash(kit, files):
    before = snapshot(kit, files)
    c = kit.client
    # Leftovers of a run that never tore down: a device of the tunnel's name with its address
    # and routes, the policy rule and table, and the rewritten resolver file with its copy.
    for argv in (["ip", "tuntap", "add", "dev", "pelbux0", "mode", "tun"], ["ip", "link", "set", "pelbux0", "up"],
                 ["ip", "addr", "add", "198.18.0.1/30", "dev", "pelbux0"],
                 ["ip", "route", "add", "0.0.0.0/1", "dev", "pelbux0"],
                 ["ip", "route", "add", "128.0.0.0/1", "dev", "pelbux0"],
                 ["ip", "route", "add", "default", "via", "192.168.150.1", "table", "100"],
                 ["ip", "rule", "add", "fwmark", "255", "lookup", "100", "prio", "100"],
                 ["nft", "add table ip pelbux_ports; add chain ip pelbux_ports postrouting "
                  "{ type nat hook postrouting priority srcnat; }; add rule ip pelbux_ports "
                  "postrouting " + PORT_RULE]):
        kit.run(c, argv)
    os.makedirs(os.path.dirname(files.backup), mode=0o700, exist_ok=True)
    with open(files.backup, "wb") as f:
        f.write(RESOLV_BEFORE)
    with open(files.resolv, "r+b") as f:
        f.write(TUNNEL_RESOLV)
        f.truncate()
    d = Driver(kit, files, DRIVER)
    try:
        d.call("get_arch")  # the start-up jobs have been handed out

        # The clean-up takes the rule, the routes, the address and the resolver file one after
        # another, so wait for all of them: a snapshot between two steps is not a fault.
        def removed(now):
            return (now["rules"] == before["rules"] and now["table100"] == "" and
                    "0.0.0.0/1" not in now["routes"] and "198.18.0.1" not in now["addr"] and
                    now["nft"] == before["nft"])

        def restored(now):
            return now["resolv"] == RESOLV_BEFORE and not os.path.exists(files.backup)

        deadline = time.monotonic() + 10
        now = snapshot(kit, files)
        while time.monotonic() < deadline and not (removed(now) and restored(now)):
            time.sleep(0.1)
            now = snapshot(kit, files)
        check(removed(now), "start-up removes the leftovers", differences(before, now))
        check(restored(now), "start-up puts the resolver file back from its copy", now["resolv"])
        kit.run(c, ["ip", "tuntap", "del", "dev", "pelbux0", "mode", "tun"])
        # A connect right after start waits for the clean-up and then works.
        ok, value, _ = d.call("connect_vpn", connect_args())
        check(ok and value is None, "connect after the clean-up", (value, d.dump()))
        logs = d.logs()
        bypass = bypass_from_logs(logs)
        check_session_state(kit, files, before, bypass, "after clean-up")
        rec = files.core_start()
    finally:
        d.kill()  # SIGKILL while connected
    check(wait_gone(rec["pid"]), "the core dies with the killed client")
    check(files.read_resolv() == TUNNEL_RESOLV, "the killed client left its resolver lines")
    os.unlink(files.record)

    d = Driver(kit, files, DRIVER)
    try:
        ok, value, took = d.call("connect_vpn", connect_args())
        check(ok and value is None, "the next start cleans up and connects again", (value, d.dump()))
        check_session_state(kit, files, before, bypass, "reconnected")
        check(files.read_resolv() == TUNNEL_RESOLV, "reconnected: tunnel resolver lines")
        ok, value, _ = d.call("disconnect_vpn")
        check(ok and value is None, "disconnect after the reconnect", value)
        after = snapshot(kit, files)
        check(after == before, "after the crash and a reconnect everything is restored",
              differences(before, after))
    finally:
        d.close()


def group_lock(kit, files):
    """Two primaries (different runtime directories and settings): the machine's tunnel is the
    first's, and the second neither cleans it up nor connects."""
    before = snapshot(kit, files)
    runtime = []
    for name in ("runtime-a", "runtime-b"):
        os.makedirs(kit.file(name), mode=0o700, exist_ok=True)
        runtime.append(kit.file(name))
    first = Driver(kit, files, DRIVER, env={"XDG_RUNTIME_DIR": runtime[0]})
    second = None
    try:
        ok, value, _ = first.call("connect_vpn", connect_args())
        if not check(ok and value is None, "the first copy connects", (value, first.dump())):
            return
        bypass = bypass_from_logs(first.logs())
        connected = check_session_state(kit, files, before, bypass, "first copy")
        second_home = kit.file("config-b")
        os.makedirs(second_home, exist_ok=True)
        second = Driver(kit, files, DRIVER, env={"XDG_RUNTIME_DIR": runtime[1]},
                        config_home=second_home)
        # A connect waits for the start-up clean-up, so once it has answered the clean-up (or
        # its refusal) is over.
        ok, value, _ = second.call("connect_vpn", connect_args())
        check(not ok and value == TEXT["ConnectFailed"], "the second copy's connect answers the "
              "connect-failed text", value)
        logs = second.logs()
        tech = [l for l in logs if "[tech]" in l and "другая копия" in l]
        check(len(tech) == 1 and "engine.lock" in tech[0],
              "one technical line names the held engine lock", logs[-8:])
        now = snapshot(kit, files)
        check(now == connected, "the second start and connect left the first's routes, rule, "
              "address and resolver file alone", differences(connected, now))
        ok, running, _ = second.call("get_vpn_status")
        check(ok and running is False, "the second copy has no session", running)
        check(second.close() == 0, "the second copy ends cleanly", second.dump())
        second = None
        ok, running, _ = first.call("get_vpn_status")
        check(ok and running is True, "the first copy is still connected", running)
        ok, value, _ = first.call("disconnect_vpn")
        check(ok and value is None, "the first copy disconnects", value)
        after = snapshot(kit, files)
        check(after == before, "everything restored", differences(before, after))
    finally:
        if second is not None:
            second.close()
        first.close()


# ---------------------------------------------------------------------------------------------
CAPS = {"chown": 0, "dac_override": 1, "dac_read_search": 2, "fowner": 3, "fsetid": 4, "kill": 5,
        "setgid": 6, "setuid": 7, "setpcap": 8, "net_bind_service": 10, "net_admin": 12,
        "net_raw": 13}
CORE_ONLY = "%016x" % (1 << CAPS["net_admin"])
KILLED = "процесс Xray завершился"


def unit_bounding_set():
    """The capability names the engine's unit bounds it to, as setpriv names them."""
    unit = os.path.join(HERE, "..", "..", "..", "dist", "pelbux-engine.service")
    for line in open(unit):
        if line.startswith("CapabilityBoundingSet="):
            return [c.lower()[len("cap_"):] for c in line.split("=", 1)[1].split()]
    raise AssertionError("the unit names no CapabilityBoundingSet")


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def check_core_holds(pid, uid, what):
    st = proc_status(pid)
    ids = "\t".join([str(uid)] * 4)
    check(st["Uid"] == ids and st["Gid"] == ids, what + ": the core's uids and gids are %d" % uid,
          (st["Uid"], st["Gid"]))
    check(st["Groups"] == (str(uid) if uid else st["Groups"]), what + ": no other group", st["Groups"])
    caps = {k: st[k] for k in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")}
    check(all(v == CORE_ONLY for v in caps.values()), what + ": the core holds CAP_NET_ADMIN alone "
          "(inheritable, permitted, effective, bounding, ambient)", caps)
    check(st["NoNewPrivs"] == "1", what + ": the core can gain nothing by an exec", st["NoNewPrivs"])


def group_credentials(kit, files):
    """The core's credentials during a session, with the engine bounded as its unit bounds it."""
    core_uid = 64124
    # A system user for the core in the client's mount namespace alone, and what that user must
    # reach in a place it can (the build tree may lie where it cannot): a copy of the stand-in,
    # its script and its record.
    share = tempfile.mkdtemp(prefix="pelbux-core-")
    try:
        os.chmod(share, 0o755)
        shutil.copytree(STANDIN_BIN, os.path.join(share, "bin"))
        rec_dir = os.path.join(share, "rec")
        os.mkdir(rec_dir)
        os.chmod(rec_dir, 0o1777)
        script = os.path.join(rec_dir, "standin.json")
        record = os.path.join(rec_dir, "core-start.json")
        with open(script, "w") as f:
            json.dump({"record": record}, f)
        os.chmod(script, 0o644)
        passwd, group = kit.file("passwd"), kit.file("group")
        with open(passwd, "w") as f:
            f.write(open("/etc/passwd").read() + "pbxcore:x:%d:%d::/nonexistent:/usr/sbin/nologin\n"
                    % (core_uid, core_uid))
        with open(group, "w") as f:
            f.write(open("/etc/group").read() + "pbxcore:x:%d:\n" % core_uid)
        for p in (passwd, group):
            os.chmod(p, 0o644)
        # The TUN device open to every user, as udev leaves it on a desktop (this machine may
        # keep it root's): a node of the test's own over it in the client's namespace.
        tun = kit.file("tun")
        os.mknod(tun, stat.S_IFCHR | 0o666, os.makedev(10, 200))
        os.chmod(tun, 0o666)
        users = [(passwd, "/etc/passwd"), (group, "/etc/group")]
        bounded = ["setpriv", "--bounding-set=-all," + ",".join("+" + c for c in unit_bounding_set()),
                   "--no-new-privs"]
        env = {"PELBUX_TEST_CORE_USER": "pbxcore", "PELBUX_TEST_CORE_DIR": share,
               "XRAY_STANDIN_SCRIPT": script}

        def core_pid():
            with open(record) as f:
                return json.load(f)["pid"]

        before = snapshot(kit, files)
        d = Driver(kit, files, DRIVER, env=env, wrap=bounded, mounts=users + [(tun, "/dev/net/tun")])
        try:
            ok, value, _ = d.call("connect_vpn", connect_args())
            if not check(ok and value is None, "connect answers null under the unit's bounds",
                         (value, d.logs()[-12:], d.dump())):
                return
            # ip netns exec, unshare, sh and setpriv each exec the next: the process started is
            # the driver's.
            argv0 = open("/proc/%d/cmdline" % d.proc.pid, "rb").read().split(b"\0")[0]
            if check(argv0 == DRIVER.encode(), "the engine's process is found", argv0):
                st = proc_status(d.proc.pid)
                want = "%016x" % sum(1 << CAPS[c] for c in unit_bounding_set())
                check(st["CapBnd"] == want and st["CapEff"] == want and st["NoNewPrivs"] == "1",
                      "the engine runs with the unit's bounding set and no new privileges",
                      (st["CapBnd"], st["CapEff"], want, st["NoNewPrivs"]))
            pid = core_pid()
            check_core_holds(pid, core_uid, "connected")
            check_session_state(kit, files, before, bypass_from_logs(d.logs()), "connected as pbxcore")
            run_st, conf_st = os.stat(files.run), os.stat(files.config_path)
            sock_dir = os.stat(os.path.join(files.run, "core"))
            check(stat.S_IMODE(run_st.st_mode) == 0o710 and run_st.st_gid == core_uid and run_st.st_uid == 0,
                  "the run directory: root's, the core's group may only pass", oct(run_st.st_mode))
            check(stat.S_IMODE(conf_st.st_mode) == 0o640 and (conf_st.st_uid, conf_st.st_gid) == (0, core_uid),
                  "the configuration: root's, readable by the core's group", oct(conf_st.st_mode))
            check(stat.S_IMODE(sock_dir.st_mode) == 0o700 and sock_dir.st_uid == core_uid,
                  "the socket directory is the core's own", (oct(sock_dir.st_mode), sock_dir.st_uid))
            ok, first, _ = d.call("tunnel_traffic")
            kit.run(kit.client, ["ping", "-c", "3", "-i", "0.2", "-W", "1", "203.0.113.50"], check=False)
            ok2, second, _ = d.call("tunnel_traffic")
            check(ok and ok2 and second["rx"] > first["rx"], "traffic through the core's device",
                  (first, second))

            # A killed core heals onto a new one, confined the same way.
            os.kill(pid, 9)
            healed = netkit.poll(lambda: [p for p in d.events("vpn-selfheal")
                                          if p.get("reason") == KILLED and p.get("result") == "ok"], 40)
            if check(healed, "the killed core heals", d.dump()):
                new = core_pid()
                check(new != pid, "a new core runs", (pid, new))
                check_core_holds(new, core_uid, "after the heal")
                pid = new

            ok, value, _ = d.call("disconnect_vpn")
            check(ok and value is None, "disconnect answers null", value)
            check(wait_gone(pid), "the engine ended the core of another user")
            after = snapshot(kit, files)
            check(after == before, "the teardown restores everything", differences(before, after))
            check(not os.path.exists(files.config_path), "configuration file deleted")
        finally:
            rc = d.close()
        check(rc == 0, "the driver ends cleanly", d.dump())

        # No such user, or a device the user may not open: root's uid, still with CAP_NET_ADMIN
        # alone, and the log says why.
        for user, mounts, why in (
                ("pbxnosuch", users + [(tun, "/dev/net/tun")], "нет системного пользователя pbxnosuch"),
                ("pbxcore", users + [(kit.file("tun-root"), "/dev/net/tun")],
                 "пользователь pbxcore: нет доступа к /dev/net/tun")):
            if not os.path.exists(kit.file("tun-root")):
                os.mknod(kit.file("tun-root"), stat.S_IFCHR | 0o600, os.makedev(10, 200))
            env["PELBUX_TEST_CORE_USER"] = user
            d = Driver(kit, files, DRIVER, env=env, wrap=bounded, mounts=mounts)
            try:
                ok, value, _ = d.call("connect_vpn", connect_args())
                if check(ok and value is None, "connect answers null: " + why, (value, d.logs()[-12:])):
                    check_core_holds(core_pid(), 0, why)
                    line = "[desktop] Xray работает с uid root и только CAP_NET_ADMIN: " + why
                    check(any(l.endswith(line) for l in d.logs()), "log: " + line)
                    st = os.stat(files.config_path)
                    check(stat.S_IMODE(st.st_mode) == 0o600 and st.st_gid == 0,
                          why + ": the configuration stays root's alone", oct(st.st_mode))
                    ok, value, _ = d.call("disconnect_vpn")
                    check(ok and value is None, "disconnect answers null", value)
            finally:
                d.close()
    finally:
        shutil.rmtree(share, ignore_errors=True)


def ip_log_lines(path):
    try:
        with open(path) as f:
            return [l.rstrip("\n") for l in f]
    except FileNotFoundError:
        return []


def group_hostroutes(kit, files):
    """Many bypass addresses go in and out in one ip batch each; a route the machine already has
    to one of them (a static one into lo) is kept through the session and after it; the node
    list is capped; a resolver file the system rewrote mid-session is kept at the disconnect; a
    connect whose route set-up fails after the host routes takes only those it added."""
    kit.run(kit.client, ["ip", "route", "add", "192.0.2.77", "dev", "lo"])
    before = snapshot(kit, files)
    own = "192.0.2.77 dev lo scope link"
    check(own in lines_of(before["routes"]), "(the machine's own route to 192.0.2.77)", before["routes"])
    nodes = ["192.0.2.77"] + ["10.77.%d.%d" % (i // 200, i % 200 + 1) for i in range(299)]
    doc = {"nodeIps": nodes}
    ip_log = kit.file("ip.log")
    netkit_bin = os.path.realpath(os.path.join(HERE, "..", "..", "netkit", "bin"))
    d = Driver(kit, files, DRIVER, exec_path=netkit_bin + ":/usr/sbin:/usr/bin:/sbin:/bin",
               env={"NK_IP_LOG": ip_log})
    try:
        args = dict(connect_args(), connectConfig=json.dumps(doc), configSource="server")
        ok, value, _ = d.call("connect_vpn", args, timeout=60)
        if not check(ok and value is None, "connect with 300 node addresses answers null", (value, d.dump())):
            return
        logs = d.logs()
        check(any(l.endswith("[desktop] ВНИМАНИЕ: в nodeIps больше 256 адресов — 44 оставлены без "
                             "маршрутов вне туннеля") for l in logs), "one line names the 44 left out",
              [l for l in logs if "nodeIps" in l])
        check(any(l.endswith("[desktop] Маршруты к 192.0.2.77 уже заданы в системе — оставлены как есть")
                  for l in logs), "the machine's own route is named as kept", logs[-30:])
        calls = ip_log_lines(ip_log)
        batches = [c for c in calls if c == "-force -batch -"]
        singles = [c for c in calls if re.match(r"route (add|del) [0-9.]+/32", c)]
        check(len(batches) == 1 and not singles, "the host routes went in with one ip process",
              (batches, singles[:3]))
        now = lines_of(snapshot(kit, files)["routes"])
        u = kit.uplink
        taken = nodes[1:256]  # the first 256 node addresses, of which the first has a route
        check(own in now, "the machine's own route is untouched while connected")
        check(all("%s via 192.168.150.1 dev %s" % (a, u) in now for a in [SERVER] + taken),
              "every taken address has its host route", len(now))
        check(not any(l.startswith(a + " ") for a in nodes[256:] for l in now), "the left-out ones have none")

        # The network manager writes a resolver file of its own mid-session.
        newer = b"# written by the network manager\nnameserver 192.168.150.1\n"
        with open(files.resolv, "r+b") as f:
            f.seek(0)
            f.truncate()
            f.write(newer)
        open(ip_log, "w").close()
        ok, value, _ = d.call("disconnect_vpn")
        check(ok and value is None, "disconnect answers null", value)
        calls = ip_log_lines(ip_log)
        batches = [c for c in calls if c == "-force -batch -"]
        singles = [c for c in calls if re.match(r"route (add|del) [0-9.]+/32", c)]
        check(len(batches) == 1 and not singles, "and came out with one", (batches, singles[:3]))
        after = snapshot(kit, files)
        check(files.read_resolv() == newer, "the newer resolver file is kept", files.read_resolv())
        check(not os.path.exists(files.backup), "the older copy is dropped")
        after["resolv"] = before["resolv"]
        check(after == before, "everything else restored byte for byte, the machine's own route "
              "included", differences(before, after))
    finally:
        d.close()

    # A connect whose route set-up fails past its host routes (the policy rule is refused): only
    # what this connect added goes; the machine's own routes to node addresses, one into lo and
    # one exactly like the route the engine would add, stay.
    twin = "10.77.9.9"
    kit.run(kit.client, ["ip", "route", "add", twin, "via", "192.168.150.1", "dev", kit.uplink])
    before = snapshot(kit, files)
    check(twin + " via 192.168.150.1 dev " + kit.uplink in lines_of(before["routes"]),
          "(the machine's own route to %s, as the engine's would be)" % twin, before["routes"])
    fail = kit.file("ip.fail")
    with open(fail, "w") as f:
        f.write("rule add fwmark 255 lookup 100 prio 100\n")
    open(ip_log, "w").close()
    d = Driver(kit, files, DRIVER, exec_path=netkit_bin + ":/usr/sbin:/usr/bin:/sbin:/bin",
               env={"NK_IP_LOG": ip_log, "NK_IP_FAIL": fail, "NK_IP_FAIL_TEXT": "Operation not permitted"})
    try:
        doc = {"nodeIps": ["192.0.2.77", twin, "10.77.9.10"]}
        args = dict(connect_args(), connectConfig=json.dumps(doc), configSource="server")
        ok, value, _ = d.call("connect_vpn", args, timeout=60)
        check(not ok and value == TEXT["Permission"], "a refused policy rule fails the connect", (value, d.dump()))
        logs = d.logs()
        check(any(l.endswith("[desktop] Маршруты к 192.0.2.77, %s уже заданы в системе — оставлены как есть" % twin)
                  for l in logs), "both of the machine's routes are named as kept", logs[-30:])
        calls = ip_log_lines(ip_log)
        check("rule add fwmark 255 lookup 100 prio 100" in calls and calls.count("-force -batch -") == 2,
              "the host routes went in and what was added came out, one batch each", calls)
        after = snapshot(kit, files)
        check(after == before, "the failed connect leaves everything as before, byte for byte, the "
              "machine's own routes included", differences(before, after))
        check(not os.path.exists(os.path.join(os.path.dirname(files.backup), "bypass-routes")),
              "no record of host routes is left")
    finally:
        d.close()


# A user's traffic, unmarked: a UDP datagram and a TCP connection attempt to one address every
# few milliseconds until the stop file appears. Its packets carry a TTL of their own: what the
# core sends on for the tunnel (a direct route of its configuration) starts afresh at 64, so
# only the user's own packets, gone past the tunnel, arrive with this one.
USER_TTL = 33
SENDER = r"""
import os, socket, sys, time
stop, target, ttl = sys.argv[1], sys.argv[2], int(sys.argv[3])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
sent = refused = 0
while not os.path.exists(stop):
    try:
        u.sendto(b"in the clear?", (target, 9)); sent += 1
    except OSError:
        refused += 1
    t = socket.socket(); t.setblocking(False)
    t.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
    try:
        t.connect((target, 80))
    except OSError:
        pass
    t.close()
    time.sleep(0.004)
print("sent", sent, "refused", refused, flush=True)
"""


def group_failclosed(kit, files):
    """No packet of the user leaves outside the tunnel while a rebuild replaces the core: the
    uplink's address changes under a live session, the heal kills the core (its device and split
    routes go with it) and builds a new one; packets for an address behind the uplink are counted
    where they would arrive, in the internet namespace."""
    target = "203.0.113.15"
    rules = ('table inet pbxleak {\n chain pre {\n  type filter hook prerouting priority -300; policy accept;\n'
             '  iifname "%s" ip daddr %s ip ttl %d counter\n }\n}\n' % (kit.toward_client, target, USER_TTL))
    kit.run(kit.internet, ["nft", "-f", "-"], input=rules)

    def arrived():
        out = kit.run(kit.internet, ["nft", "list", "table", "inet", "pbxleak"]).stdout
        m = re.search(r"counter packets (\d+)", out)
        return int(m.group(1)) if m else -1

    def send_for(seconds):
        stop = kit.file("stop-%f" % time.monotonic())
        out = kit.file("sender-%f.log" % time.monotonic())
        p = kit.start(kit.client, [sys.executable, "-c", SENDER, stop, target, str(USER_TTL)], out=out)
        return stop, out, p

    # The count works: without a tunnel the same traffic arrives.
    stop, out, p = send_for(0.5)
    time.sleep(0.5)
    open(stop, "w").close()
    p.wait(10)
    base = arrived()
    check(base > 0, "(without a tunnel the sender's packets are counted on arrival)", base)

    u = kit.uplink
    kit.run(kit.client, ["sysctl", "-qw", "net.ipv4.conf.%s.promote_secondaries=1" % u])
    d = Driver(kit, files, DRIVER)
    try:
        ok, value, _ = d.call("connect_vpn", connect_args(), timeout=60)
        if not check(ok and value is None, "connect answers null", (value, d.dump())):
            return
        routes = kit.run(kit.client, ["ip", "route", "show"]).stdout
        check("blackhole 0.0.0.0/1 metric 65535" in routes and "blackhole 128.0.0.0/1 metric 65535" in routes,
              "the session holds its fail-closed routes", routes)
        stop, out, p = send_for(0)
        time.sleep(0.5)
        before_change = arrived()
        # The uplink changes its address: the heal rebuilds onto the new one.
        kit.run(kit.client, ["ip", "addr", "add", "192.168.150.3/24", "dev", u])
        kit.run(kit.client, ["ip", "addr", "del", "192.168.150.2/24", "dev", u])
        kit.run(kit.client, ["ip", "route", "replace", "default", "via", "192.168.150.1", "dev", u])
        reason = "локальный адрес интерфейса больше не действителен"
        healed = netkit.poll(lambda: [e for e in d.events("vpn-selfheal")
                                      if e.get("reason") == reason and e.get("result") == "ok"], 40)
        check(healed, "the session heals onto the new address", d.events("vpn-selfheal"))
        time.sleep(1.0)  # and the new tunnel carries on a while
        open(stop, "w").close()
        p.wait(10)
        sender = open(out).read().split()
        leaked = arrived() - before_change
        check(before_change == base and leaked == 0,
              "no packet of the user reached the internet outside the tunnel during the rebuild",
              (base, before_change, leaked, sender))
        check(len(sender) == 4 and int(sender[1]) > 100, "(the sender kept sending throughout)", sender)
        check(any("[desktop] Основной интерфейс: %s (192.168.150.3)" % u in l for l in d.logs()),
              "the rebuild took the new address")
        routes = kit.run(kit.client, ["ip", "route", "show"]).stdout
        check("blackhole 0.0.0.0/1 metric 65535" in routes and "0.0.0.0/1 dev pelbux0" in routes,
              "after the rebuild: the split routes in front of the fail-closed ones", routes)
        ok, value, _ = d.call("disconnect_vpn")
        check(ok and value is None, "disconnect answers null", value)
        routes = kit.run(kit.client, ["ip", "route", "show"]).stdout
        check("blackhole" not in routes and "pelbux0" not in routes,
              "the disconnect removes the fail-closed routes with the rest", routes)
    finally:
        d.close()


GROUPS = {"main": group_main, "refusals": group_refusals, "busy": group_busy,
          "adapter": group_adapter, "resolvectl": group_resolvectl, "crash": group_crash, "lock": group_lock,
          "traffic": group_traffic, "credentials": group_credentials, "hostroutes": group_hostroutes,
          "failclosed": group_failclosed}


def main():
    global DRIVER, STANDIN_BIN, TUN_MTU
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--standin-bin", required=True)
    ap.add_argument("--tun-mtu", type=int, required=True)
    ap.add_argument("group", choices=sorted(GROUPS))
    a = ap.parse_args()
    TUN_MTU = a.tun_mtu
    DRIVER = os.path.realpath(a.driver)
    STANDIN_BIN = os.path.realpath(a.standin_bin)
    netkit.skip_unless_able()
    if not os.path.exists("/usr/bin/setpriv") and a.group == "refusals":
        print("SKIP: setpriv is missing")
        sys.exit(netkit.SKIP)
    kit, files = new_kit("pe" + a.group[0])
    try:
        GROUPS[a.group](kit, files)
    finally:
        kit.close()
    if netkit.FAILURES:
        print("%d check(s) failed" % len(netkit.FAILURES))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
