#!/usr/bin/env python3
"""pelbux-engine over its socket, in mount (and network) namespaces of the test's own.

    test_door.py --engine PATH --engine-test PATH --app-id ID GROUP

Groups: peers, lines, paths, lifecycle, connect, token, cancel, bounds, refused. Each skips (exit 77, with the reason) without
root, /dev/net/tun or ip.
"""
import argparse
import json
import os
import stat
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "netkit"))
sys.path.insert(0, os.path.join(HERE, "..", "engine"))
sys.path.insert(0, HERE)
import netkit  # noqa: E402
from door_client import GROUP, DoorClient, Engine, Places  # noqa: E402

check = netkit.check
ENGINE = None
ENGINE_TEST = None
LINK_TRY = None
APP_ID = None
TUN_MTU = None
DRIVER = None
CLIENT = os.path.join(HERE, "door_client.py")
FLOOD = os.path.join(HERE, "door_flood.py")
# The test's users run the system's interpreter: another may sit in root's home.
USER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
KS_OFF = {"mode": "off", "rulesPresent": False, "firewallActive": None}


def as_user(places, uid, gid, groups, line):
    """The first line the engine sends back to a request of a process of that identity."""
    # The tree may lie where that user cannot enter: the user runs a copy of its own.
    if not hasattr(as_user, "client"):
        as_user.client = netkit.readable_copy(CLIENT)
    r = subprocess.run([USER_PYTHON, as_user.client, places.socket, line], capture_output=True, text=True,
                       timeout=30, user=uid, group=gid, extra_groups=groups)
    return r.stdout.strip() + r.stderr.strip()


def start(kit, places, program=None, **kw):
    e = Engine(kit, program or ENGINE, places, **kw)
    if not e.wait_serving():
        raise AssertionError("the engine did not come up: %s" % "\n".join(e.stderr))
    return e


# ---------------------------------------------------------------------------------------------
def group_peers(kit):
    places = Places(kit)
    e = start(kit, places)
    d, s = os.stat(places.door), os.stat(places.socket)
    check((stat.S_IMODE(d.st_mode), d.st_uid, d.st_gid) == (0o750, 0, places.gid),
          "the socket's directory is root's, mode 0750, the engine's group", (oct(d.st_mode), d.st_uid, d.st_gid))
    check(stat.S_ISSOCK(s.st_mode) and (stat.S_IMODE(s.st_mode), s.st_uid, s.st_gid) == (0o660, 0, places.gid),
          "the socket is root's, mode 0660, the engine's group", (oct(s.st_mode), s.st_uid, s.st_gid))

    root = e.connect()
    ok, state = root.call("get_vpn_state")
    check(ok and state.get("running") is False, "root is served", state)

    request = '{"id":7,"cmd":"ks_get_mode"}'
    served = '{"id":7,"ok":true,"value":{"mode":"off","rulesPresent":false,"firewallActive":null}}'
    # (who, uid, gid, supplementary groups, first line back)
    cases = [
        ("a member through the group's member list", places.member, places.member, [places.gid], served),
        ("a user whose primary group is the engine's", places.primary, places.gid, [], served),
        # Holding the group in its process but not in the database: the engine asks the
        # database, not the process.
        ("a non-member holding the group id", places.stranger, places.stranger, [places.gid],
         '{"refused":"group"}'),
        ("a non-member without it: the directory keeps it out", places.stranger, places.stranger, [],
         "CONNECT-ERROR Permission denied"),
    ]
    for what, uid, gid, groups, want in cases:
        got = as_user(places, uid, gid, groups, request)
        check(got == want, what, got)
    refused = e.err_lines("uid %d " % places.stranger)
    check(len(refused) == 1 and "отклонено" in refused[0],
          "the refused connection leaves one technical line naming its uid", e.stderr)
    ok, mode = root.call("ks_get_mode")
    check(ok and mode == KS_OFF, "the engine keeps serving the connection it had", mode)
    again = e.connect()
    ok, _ = again.call("get_vpn_status")
    check(ok, "and new ones")

    # Membership is looked up when a peer connects: added to the group, served without a restart.
    places.write_group(["pbxmember", "pbxstranger"])
    got = as_user(places, places.stranger, places.stranger, [places.gid], request)
    check(got == served, "a user added to the group is served at its next connection", got)
    check(e.stop() == 0, "SIGTERM ends the engine with 0")
    check(not os.path.exists(places.socket), "and removes its socket")


def group_lines(kit):
    places = Places(kit)
    e = start(kit, places)
    keeper = e.connect()
    mib = 1 << 20

    def padded(n):
        """A valid request line of exactly n bytes (without its line feed)."""
        head = b'{"id":"pad","cmd":"get_vpn_status"}'
        return head[:-1] + b" " * (n - len(head)) + b"}"

    cases = [
        ("text that is not JSON", b"hello\n"),
        ("a JSON array", b"[1,2]\n"),
        ("an object without cmd", b'{"id":1}\n'),
        ("cmd that is not a text", b'{"id":1,"cmd":5}\n'),
        ("invalid UTF-8", b'{"id":1,"cmd":"get_vpn_state","args":"\xff"}\n'),
        ("two objects on one line", b'{"id":1,"cmd":"get_vpn_state"} {"id":2,"cmd":"get_vpn_state"}\n'),
        ("a line of 1 MiB and one byte", padded(mib + 1) + b"\n"),
        ("1 MiB and more without a line feed", b'{"id":1,"cmd":"' + b"a" * (mib + 10)),
    ]
    for what, data in cases:
        c = e.connect()
        c.send_raw(data)
        closed = c.wait_closed(10)
        check(closed and not c.lines, "closes the connection: " + what, c.lines[:2])
        ok, _ = keeper.call("get_vpn_status")
        check(ok, "  another connection is still served")

    c = e.connect()
    c.send_raw(padded(mib) + b"\n")
    answer = c.wait_for(lambda l: l.get("id") == "pad", 10)
    check(answer == {"id": "pad", "ok": True, "value": False}, "a line of exactly 1 MiB is served", answer)

    for name in ("no_such_command", "Get_Vpn_State", "export_vpn_logs", "secret_get_token",
                 "set_tray_status", "toggle_autostart", "get_arch"):
        ok, error = keeper.call(name, {})
        check(not ok and error == "unknown command: " + name,
              "the engine does not serve %s: an error, the connection stays" % name, error)
    ok, error = keeper.call("set_manual_rung", {"rung": "first"})
    check(not ok and "rung" in error, "a mistyped argument is refused by name", error)
    ok, error = keeper.call("ks_set_mode", "lockdown")
    check(not ok and "mode" in error, "arguments that are not an object are refused", error)

    # The answer's form: the id as it came (null when absent), keys in the driver's order.
    keeper.send_raw(b'{"cmd":"get_vpn_status"}\n{"id":[1,"x"],"cmd":"get_connected_server"}\n')
    a = keeper.wait_for(lambda l: l.get("id") is None and "ok" in l, 10)
    b = keeper.wait_for(lambda l: l.get("id") == [1, "x"], 10)
    check(a == {"id": None, "ok": True, "value": False} and list(a) == ["id", "ok", "value"],
          "a request without id is answered with id null", a)
    check(b == {"id": [1, "x"], "ok": True, "value": None}, "any JSON id is echoed", b)
    ok, error = keeper.call("clear_vpn_logs", call_id=99)
    check(ok and error is None, "the keeper was served throughout")

    # The engine-only commands the window finishes itself.
    ok, error = keeper.call("get_vpn_log_export")
    check(not ok and error == "Нет логов для экспорта", "no log lines: nothing to export", error)
    keeper.call("disconnect_vpn")
    ok, lines = keeper.call("get_vpn_logs")
    ok2, text = keeper.call("get_vpn_log_export")
    check(ok and ok2 and lines and text == "\n".join(lines), "the export text is the log list joined", (lines, text))
    # Lockdown switches launch at login on in the window; the engine has none and still sets it.
    ok, value = keeper.call("ks_set_mode", {"mode": "lockdown"})
    check(ok and value is None, "ks_set_mode lockdown answers null in the engine", value)
    ok, mode = keeper.call("ks_get_mode")
    check(ok and mode["mode"] == "lockdown", "and the mode holds", mode)


def group_paths(kit):
    """Every command the engine serves, its arguments full of paths and programs: nothing of
    them is read, written or run."""
    places = Places(kit)
    e = start(kit, places)
    c = e.connect()
    program = kit.file("prog.sh")
    ran = kit.file("ran")
    with open(program, "w") as f:
        f.write("#!/bin/sh\ntouch %s\n" % ran)
    os.chmod(program, 0o755)
    fifo = kit.file("fifo")  # a reader or writer of it would block, and its command never answer
    os.mkfifo(fifo)
    named = [kit.file("w%d" % i) for i in range(4)]
    p = {"path": named[0], "file": named[1], "dir": named[2], "output": named[3], "program": program,
         "exec": program, "argv": [program], "command": program, "env": {"PATH": kit.dir}, "input": fifo}
    text = fifo
    connect = {"serverHost": text, "serverName": program, "serverDomain": named[0], "xrayPort": 443,
               "vlessUuid": named[1], "connectConfig": json.dumps({"path": named[2]}), "configSource": program,
               "authToken": None, "viaRu": None, "configRev": named[3]}
    proxy = {"host": fifo, "port": 1080, "username": program, "password": named[0]}
    calls = [
        ("connect_vpn", connect), ("disconnect_vpn", {}), ("get_vpn_status", {}), ("get_vpn_state", {}),
        ("get_connected_server", {}), ("get_vpn_logs", {}), ("clear_vpn_logs", {}), ("tunnel_traffic", {}),
        ("get_diagnostics", {}), ("set_manual_rung", {"rung": 1}), ("set_manual_rung", {"rung": None}),
        ("ks_get_mode", {}), ("ks_set_mode", {"mode": fifo}), ("ks_set_mode", {"mode": "standard"}),
        ("ks_tunnel_up", {"hosts": [fifo, program, named[0]]}), ("ks_tunnel_down", {}),
        ("get_phone_proxy", {}), ("set_phone_proxy", dict(proxy, enabled=False)),
        ("test_phone_proxy", proxy), ("detect_phone_gateway", {}), ("get_vpn_log_export", {}),
        ("get_engine_files", {}), ("probe_server", {"host": fifo, "port": 9, "sni": program}),
    ]
    for name, args in calls:
        c.call(name, dict(args, **p), timeout=60)
    check(True, "every command answered (none opened the FIFO named to it)")
    check(not os.path.exists(ran), "no named program ran")
    check(not any(os.path.exists(n) for n in named), "no named file was written", named)
    check(stat.S_ISFIFO(os.stat(fifo).st_mode), "the FIFO is still a FIFO")
    ok, files = c.call("get_engine_files")
    check(ok and files == {"killSwitch": True, "phoneProxy": True},
          "the settings went to the engine's own files", files)
    config = os.path.join(places.state, "state", "config")
    found = sorted(os.listdir(os.path.join(config, os.listdir(config)[0])))
    check(found == ["pelbux-ks.json", "phone-proxy.json"], "in its state directory", found)
    ok, mode = c.call("ks_get_mode")
    check(ok and mode["mode"] == "standard", "the mode set last holds", mode)


def group_lifecycle(kit):
    places = Places(kit)
    e = Engine(kit, netkit.readable_copy(ENGINE), places, as_uid=65534)
    code = e.proc.wait(timeout=20)
    check(code == 1 and e.stderr == ["pelbux-engine: must run as root"], "not root: exit 1 with one line",
          (code, e.stderr))

    first = start(kit, places)
    client = first.connect()
    second = Engine(kit, ENGINE, places)
    code = second.proc.wait(timeout=20)
    check(code == 1 and len(second.stderr) == 1 and "занят" in second.stderr[0],
          "a second engine while one serves: exit 1 with one line", (code, second.stderr))
    ok, _ = client.call("get_vpn_status")
    check(ok, "the first engine keeps serving")
    ok, _ = first.connect().call("get_vpn_state")
    check(ok, "also new connections: its socket was left alone")
    check(first.stop(2) == 0, "SIGINT ends it with 0")
    check(client.wait_closed(5), "its connections are closed")
    # The kill-switch file where a root window of an earlier version kept it: the engine's own.
    ks_dir = os.path.join(places.state, "state", "config", APP_ID)
    os.makedirs(ks_dir, mode=0o700, exist_ok=True)
    with open(os.path.join(ks_dir, "pelbux-ks.json"), "w") as f:
        json.dump({"mode": "lockdown", "hosts": ["node.example"], "resolved": ["192.0.2.1"]}, f)
    third = start(kit, places)
    ok, mode = third.connect().call("ks_get_mode")
    check(ok, "a later engine takes the socket over")
    check(mode == dict(KS_OFF, mode="lockdown"), "and restores the kill switch from its file at start", mode)
    check(third.stop() == 0, "SIGTERM ends it with 0")


PEER_LOG = r"""
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(16)
print("listening", flush=True)
while True:
    c, a = s.accept(); print("peer", a[0], flush=True); c.close()
"""


def probes_leave_through_the_uplink(kit, places):
    """The window (a desktop user in the engine's group, who may not set the bypass mark) asks
    for latency probes while the tunnel is up: the engine takes them through the uplink, so a
    closed port fails and an open one is reached from the uplink's address, not through the
    core's TUN stack, which would complete any handshake itself."""
    peer_log = kit.file("probe-peer.log")
    kit.start(kit.internet, [sys.executable, "-c", PEER_LOG, "203.0.113.6", "7000"], out=peer_log)
    netkit.wait_for_text(peer_log, "listening")

    def probe(port):
        line = json.dumps({"id": "p", "cmd": "probe_server",
                           "args": {"host": "203.0.113.6", "port": port, "sni": None}})
        got = as_user(places, places.member, places.member, [places.gid], line)
        try:
            return json.loads(got)
        except ValueError:
            return {"raw": got}

    closed = probe(7001)
    check(closed == {"id": "p", "ok": False, "error": "connect: Connection refused"},
          "a probe to a closed port fails while the tunnel is up", closed)
    open_ = probe(7000)
    value = open_.get("value") or {}
    check(open_.get("ok") is True and isinstance(value.get("tcp_ms"), int) and value.get("tls_ms") is None,
          "a probe to an open port answers its figure", open_)
    seen = netkit.wait_for_text(peer_log, "peer ")
    check("peer 192.168.150.2" in seen, "the server sees the uplink's address", seen)


def group_connect(kit):
    """A real connect through the engine (stand-in core, the kit's namespaces)."""
    from client import Files, differences, snapshot
    import test_engine
    from test_engine import bypass_from_logs, check_session_state, connect_args, wait_gone
    test_engine.TUN_MTU = TUN_MTU
    files = Files(kit)
    places = Places(kit, run=files.run, state=files.state)
    before = snapshot(kit, files)
    # A user's session around it: none of it may reach the engine or what it runs.
    env = {"TMPDIR": files.tmp, "XRAY_STANDIN_SCRIPT": files.script, "HOME": "/home/someone",
           "DISPLAY": ":7", "DBUS_SESSION_BUS_ADDRESS": "unix:path=/tmp/someone-bus",
           "XDG_RUNTIME_DIR": "/run/user/4242", "XDG_CONFIG_HOME": "/home/someone/.config"}

    def engine():
        return start(kit, places, ENGINE_TEST, netns=kit.client, env=env,
                     mounts=[(files.resolv, "/etc/resolv.conf"), (files.hosts, "/etc/hosts")])

    e = engine()
    window, watcher = e.connect(), e.connect()
    ok, value = window.call("connect_vpn", connect_args(), timeout=60)
    if not check(ok and value is None, "connect through the engine answers null", (value, e.stderr[-20:])):
        return
    for who, c in (("the connecting client", window), ("another client", watcher)):
        stages = [p.get("stage") for p in c.events("vpn-stage")]
        check(stages[:4] == ["scanning", "starting", "routes", "probing"] and "racing" in stages,
              who + " sees the stages", stages)
    ok, logs = watcher.call("get_vpn_logs")
    check_session_state(kit, files, before, bypass_from_logs(logs), "connected")
    rec = files.core_start()
    pid = rec["pid"]
    got = rec["env"]
    leaked = {k: got[k] for k in ("HOME", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR") if k in got}
    check(not leaked and got.get("XDG_CONFIG_HOME") == "/var/lib/pelbux/state/config",
          "the core gets nothing of the environment the engine was started with", got)

    probes_leave_through_the_uplink(kit, places)

    window.close()
    ok, running = watcher.call("get_vpn_status")
    check(ok and running is True, "the session runs on when a client goes away", running)
    check(e.stop() == 0, "SIGTERM ends the engine with 0", e.stderr[-20:])
    check(wait_gone(pid), "the core is gone")
    after = snapshot(kit, files)
    check(after == before, "routes, rules, addresses and resolver file restored as after a disconnect",
          differences(before, after))

    # An engine killed with its session up leaves its routes, rule and resolver file; the next
    # one removes them when it starts, the servers' host routes too (those its record names).
    e = engine()
    ok, value = e.connect().call("connect_vpn", connect_args(), timeout=60)
    check(ok, "connect again", value)
    pid = files.core_start()["pid"]
    e.stop(9)
    check(wait_gone(pid), "the core ends with its engine")
    check(snapshot(kit, files)["rules"] != before["rules"], "the killed engine left its rule")
    e = engine()

    def cleaned():
        now = snapshot(kit, files)
        return (all(now[k] == before[k] for k in ("addr", "rules", "table100", "nft", "resolv")) and
                "pelbux0" not in now["routes"] and "blackhole" not in now["routes"]) and now

    now = netkit.poll(lambda: cleaned() and snapshot(kit, files) == before and True, 10)
    check(now, "the next engine's start-up removes the leftovers, host routes included",
          differences(before, snapshot(kit, files)))

    # A stop while a connect is under way (its routes set, its probes slow) cancels it; the
    # connect takes down what it had made before the engine ends.
    files.set_script({"outbounds": {"rung-%d" % i: "delay:2000" for i in range(8)}})
    c = e.connect()
    c.send({"id": "slow", "cmd": "connect_vpn", "args": connect_args()})
    check(c.wait_for(lambda l: l.get("payload", {}).get("stage") == "probing", 20) is not None,
          "a slow connect has set its routes")
    check(e.stop() == 0, "SIGTERM during that connect ends the engine with 0", e.stderr[-20:])
    check(wait_gone(files.core_start()["pid"]), "the core is gone")
    after = snapshot(kit, files)
    check(after == before, "the session it was bringing up is torn down", differences(before, after))


class Window:
    """pelbux-driver as the window alone (--engine-socket): the page's calls and the window's
    events in, its JSON lines out."""

    def __init__(self, kit, places, config_home, *flags):
        os.makedirs(config_home, exist_ok=True)
        self.proc = subprocess.Popen([DRIVER, "--engine-socket", places.socket, "--config-home",
                                      config_home] + list(flags),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        kit.procs.append(self.proc)
        self.lines = []
        self.ended = False
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        # The link finds the engine by itself: until it has, the engine's commands answer that
        # the service is not running.
        ok = netkit.poll(lambda: self.call("get_vpn_state", timeout=10)[0], 20)
        if not ok:
            raise AssertionError("the window never reached the engine: %s" % self.lines[-5:])

    def _read(self):
        for raw in self.proc.stdout:
            with self.cv:
                self.lines.append(json.loads(raw))
                self.cv.notify_all()
        with self.cv:
            self.ended = True
            self.cv.notify_all()

    def send(self, obj):
        self.proc.stdin.write((json.dumps(obj, ensure_ascii=False) + "\n").encode())
        self.proc.stdin.flush()

    def wait_for(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for l in self.lines:
                    if pred(l):
                        return l
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    return None
                self.cv.wait(left)

    def call(self, cmd, args=None, timeout=40):
        self.calls = getattr(self, "calls", 0) + 1
        call_id = "w%d" % self.calls
        line = {"id": call_id, "cmd": cmd}
        if args is not None:
            line["args"] = args
        self.send(line)
        a = self.wait_for(lambda l: l.get("id") == call_id and "ok" in l, timeout)
        if a is None:
            return False, None
        return a["ok"], (a["value"] if a["ok"] else a["error"])

    def exited(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


def group_cancel(kit):
    """One true session: a disconnect from another client, a window's close and its tray's quit,
    each while a connect is bringing its session up (routes set, probes slowed), end that connect;
    afterwards nothing of it is left. What the engine answers shows the connect in flight and the
    connected flag, which a close after a core crash reads."""
    from client import Files, differences, snapshot
    import test_engine
    from test_engine import connect_args, wait_gone
    test_engine.TUN_MTU = TUN_MTU
    files = Files(kit)
    places = Places(kit, run=files.run, state=files.state)
    before = snapshot(kit, files)
    e = start(kit, places, ENGINE_TEST, netns=kit.client, env={"TMPDIR": files.tmp, "XRAY_STANDIN_SCRIPT": files.script},
              mounts=[(files.resolv, "/etc/resolv.conf"), (files.hosts, "/etc/hosts")])
    slow = {"outbounds": {"rung-%d" % i: "delay:2500" for i in range(8)}}
    watcher = e.connect()

    def probing_seen(since):
        return watcher.wait_for(lambda l: l.get("event") == "vpn-stage" and
                                l.get("payload", {}).get("stage") == "probing" and id(l) not in since, 30)

    def seen_ids():
        with watcher.cv:
            return {id(l) for l in watcher.lines}

    def nothing_left(what):
        check(wait_gone(files.core_start()["pid"]), what + ": the core is gone")
        ok, state = watcher.call("get_vpn_state")
        check(ok and (state["running"], state["starting"], state["connected"]) == (False, False, False),
              what + ": no session, no connect, not connected", state)
        after = snapshot(kit, files)
        check(after == before, what + ": routes, rule, address and resolver file as before",
              differences(before, after))

    # A disconnect from another client.
    files.set_script(slow)
    a = e.connect()
    a.send({"id": "a", "cmd": "connect_vpn", "args": connect_args()})
    check(probing_seen(set()) is not None, "a slow connect has set its routes")
    ok, state = watcher.call("get_vpn_state")
    check(ok and state["starting"] is True and state["running"] is False and state["connected"] is False,
          "another client sees the connect as starting", state)
    ok, value = watcher.call("disconnect_vpn", timeout=60)
    check(ok and value is None, "a disconnect from another client answers null", value)
    nothing_left("after that disconnect")
    answer = a.wait_for(lambda l: l.get("id") == "a" and "ok" in l, 30)
    check(answer is not None and answer["ok"] is False and answer["error"] == "Подключение отменено."
          and answer.get("kind") == "ConnectCancelled", "the connect answers that it was cancelled", answer)
    time.sleep(3)  # the cancelled session would have come up in this while
    nothing_left("seconds later")

    # A window's close, then its tray's quit, during the window's own connect.
    config = kit.file("window")
    for what, exit_line in (("a close", {"window_event": "close_requested"}), ("a tray quit", {"tray_menu": "quit"})):
        w = Window(kit, places, config)
        since = seen_ids()
        w.send({"id": "c", "cmd": "connect_vpn", "args": connect_args(), "nowait": True})
        check(probing_seen(since) is not None, what + ": the window's connect has set its routes")
        w.send(exit_line)
        check(w.exited(60) == 0, what + " during a connect ends the window with 0", w.lines[-5:])
        nothing_left("after " + what + " during a connect")

    # A window exit with nothing connected asks nothing of the engine: no disconnect request in
    # the log, and the kill switch is left as it is.
    ok, logs = watcher.call("get_vpn_logs")
    requests = sum("Запрос на отключение туннеля" in l for l in logs)
    w = Window(kit, places, config)
    w.send({"window_event": "close_requested"})
    check(w.exited(30) == 0, "a close with nothing connected ends the window")
    ok, logs = watcher.call("get_vpn_logs")
    check(sum("Запрос на отключение туннеля" in l for l in logs) == requests,
          "and writes no disconnect request", logs[-5:])

    # A close in the seconds after a core crash hides the window: the session is still
    # connected while it heals, whatever the core's process says this moment.
    files.set_script({})
    ok, value = watcher.call("connect_vpn", connect_args(), timeout=60)
    check(ok and value is None, "connect from another client", value)
    w = Window(kit, places, config)
    os.kill(files.core_start()["pid"], 9)
    w.send({"window_event": "close_requested"})
    hidden = w.wait_for(lambda l: l == {"close_prevented": True}, 20)
    check(hidden is not None and {"window": "hide"} in w.lines and w.proc.poll() is None,
          "a close right after a core crash hides the window", w.lines[-5:])

    # The window's own technical lines reach the log the page and the export show.
    ok, refused = w.call("install_update", {"url": "https://updates.invalid/x.deb"})
    check(not ok, "the window refuses the update", refused)
    def refusal_logged():
        ok, logs = watcher.call("get_vpn_logs")
        return [l for l in logs if "] [tech] " in l and "недоверенный источник: https://updates.invalid/x.deb" in l]

    # The line travels on the window's own connection: it may be read just after this client's.
    check(netkit.poll(refusal_logged, 10), "the window's refusal line is in the engine's log",
          watcher.call("get_vpn_logs")[1][-8:])
    w.send({"tray_menu": "quit"})
    check(w.exited(60) == 0, "the tray's quit ends the window")
    nothing_left("after the quit")
    check(e.stop() == 0, "SIGTERM ends the engine with 0", e.stderr[-20:])


def group_token(kit):
    """The sign-in token a root window of an earlier version kept in root's state: nothing
    recorded whose it was, so it is handed to no one; the first ask removes it, whoever asks."""
    places = Places(kit)
    app = places.state
    for part in ("state", "config", APP_ID):  # root-only all the way, as the engine checks
        app = os.path.join(app, part)
        os.makedirs(app, exist_ok=True)
        os.chmod(app, 0o700)
    token_file = os.path.join(app, "session-token")

    def plant(text):
        with open(token_file, "w") as f:
            f.write(text)
        os.chmod(token_file, 0o600)

    e = start(kit, places)
    request = '{"id":3,"cmd":"take_legacy_token"}'
    nothing = '{"id":3,"ok":true,"value":null}'
    # (who asks: uid, gid, groups; the group's users at the time)
    cases = [
        ("the group's only user", places.primary, places.gid, [], []),
        ("a member among two", places.member, places.member, [places.gid], ["pbxmember"]),
        ("root", None, None, None, ["pbxmember"]),
    ]
    for what, uid, gid, groups, members in cases:
        places.write_group(members)
        plant("old+root/token==\n")
        if uid is None:
            ok, value = e.connect().call("take_legacy_token")
            got = nothing if ok and value is None else repr((ok, value))
        else:
            got = as_user(places, uid, gid, groups, request)
        check(got == nothing, "asked by %s: not handed over" % what, got)
        check(not os.path.exists(token_file), "  and the file is removed", what)
    got = as_user(places, places.primary, places.gid, [], request)
    check(got == nothing, "asked again with no file: nothing", got)
    removed = e.err_lines("session-token: the old sign-in token removed")
    check(len(removed) == len(cases), "each removal leaves its technical line", e.stderr)
    check(not any("old+root" in l for l in e.stderr), "the token is never logged")
    check(e.stop() == 0, "SIGTERM ends the engine with 0")


def flood(places, uid, gid, count, requests):
    """A flood of the door as that user: the running process and its first line."""
    if not hasattr(flood, "script"):  # a copy the member can read, wherever the tree lies
        flood.script = netkit.readable_copy(FLOOD)
    p = subprocess.Popen([USER_PYTHON, flood.script, places.socket, str(count), str(requests)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                         user=uid, group=gid, extra_groups=[places.gid])
    return p, json.loads(p.stdout.readline() or "{}")


def end_flood(p):
    try:
        p.stdin.write("end\n")
        p.stdin.close()
    except OSError:
        pass
    p.wait(timeout=30)


def group_bounds(kit):
    """A member's floods of the door: connections that write and never read, and idle ones by
    the hundred. The engine's memory and descriptors stay bounded, and others are served."""
    places = Places(kit)
    e = start(kit, places, nofile=320)
    root = e.connect()
    # Answers worth holding: the session log filled by saves (one line each).
    for i in range(400):
        ok, _ = root.call("set_phone_proxy", {"enabled": False, "host": "10.0.0.%d" % (i % 250), "port": 1080,
                                              "username": "", "password": ""})
    ok, logs = root.call("get_vpn_logs")
    answer_size = len(json.dumps(logs, ensure_ascii=False).encode())
    check(ok and answer_size > 30000, "the log answer is tens of kilobytes", answer_size)
    rss0, fds0 = e.rss_kib(), e.descriptors()
    # The engine's peak memory, sampled through the whole flood.
    peak = [rss0]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], e.rss_kib())
            time.sleep(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()

    # 48 connections of one member, each with 400 requests it never reads the answers of:
    # without bounds that is hundreds of megabytes of answers queued in the engine.
    p, seen = flood(places, places.member, places.member, 48, 400)
    check(seen == {"served": 16, "refused": 32, "closed": 0},
          "a member holds 16 connections; the rest are refused with the door's line", seen)
    ok, _ = as_user_call(places, places.primary, places.gid, "ks_get_mode")
    check(ok, "another member is served during the flood")
    time.sleep(2)
    check(e.descriptors() <= fds0 + 16 + 4, "its descriptors stay bounded", (fds0, e.descriptors()))
    p.stdin.write("read\n")
    p.stdin.flush()
    got = json.loads(p.stdout.readline() or "{}")
    check(got == {"answers": 400}, "a connection that reads at last gets every answer", got)
    sampling.set()
    sampler.join()
    check(peak[0] - rss0 < 64 * 1024, "the engine's memory stays bounded (%d KiB more at most)" % (peak[0] - rss0),
          (rss0, peak[0]))
    end_flood(p)
    refusals = e.err_lines("(pid %d) отклонено" % p.pid)
    check(len(refusals) == 1, "the flood's refusals leave one technical line", refusals)

    # Idle connections by the hundred: one member holds 16; root, exempt from that, runs into
    # the door's cap, which leaves descriptors in reserve: the engine keeps doing its own work,
    # and never loops on accept.
    p, seen = flood(places, places.member, places.member, 300, 0)
    check(seen == {"served": 16, "refused": 284, "closed": 0}, "300 idle connections of a member: 16 held", seen)
    ok, _ = as_user_call(places, places.primary, places.gid, "ks_get_mode")
    check(ok, "another member is served")
    held = [DoorClient(places.socket) for _ in range(400)]
    cap = int(e.err_lines("door: at most")[0].split("at most ")[1].split()[0])

    def refused():
        return sum(1 for c in held if c.wait_for(lambda l: "refused" in l, 0) is not None)

    netkit.poll(lambda: refused() >= 400 - cap, 10)
    check(0 < cap < 320 - 100 and refused() >= 400 - cap, "past the door's cap, connections are refused",
          (cap, refused()))
    check(e.descriptors() <= 320 - 100, "descriptors stay in reserve", e.descriptors())
    ok, v = root.call("set_phone_proxy", {"enabled": False, "host": "10.0.0.1", "port": 1080,
                                          "username": "", "password": ""})
    check(ok, "the engine still writes its files at the cap", v)
    ok, v = root.call("ks_set_mode", {"mode": "standard"})
    check(ok, "and runs its kill-switch work", v)
    for c in held:
        c.close()
    end_flood(p)
    ok = netkit.poll(lambda: as_user_call(places, places.primary, places.gid, "ks_get_mode")[0], 10)
    check(ok, "once they are gone, members are served again")
    check(not e.err_lines("accept:"), "accept never failed for want of a descriptor", e.err_lines("accept:"))
    check(e.stop() == 0, "SIGTERM ends the engine with 0")


def group_refused(kit):
    """The window's link as users the engine does not serve: it says why, and a refused one
    comes back less and less often; the engine logs the refusal of that window once."""
    places = Places(kit)
    e = start(kit, places)
    not_member = ("Вы не в группе " + GROUP + ", а служба туннеля PELBUX обслуживает только её участников. "
                  "Добавьте себя в группу (sudo usermod -aG " + GROUP + " $USER), затем выйдите из системы и "
                  "войдите снова.")
    # (who, uid, gid, groups, the answer, how many connects in 4 s at most)
    cases = [
        ("a member", places.member, places.member, [places.gid], (True, "", ""), 1),
        ("a user outside the group: the socket's directory keeps it out", places.stranger, places.stranger, [],
         (False, not_member, "EngineNotMember"), 0),
        # Tries at about 0, 0.5, 1.5 and 3.5 s; without the back-off, thousands.
        ("a user the engine refuses after accepting", places.stranger, places.stranger, [places.gid],
         (False, not_member, "EngineNotMember"), 5),
    ]
    link_try = netkit.readable_copy(LINK_TRY)  # run by users who may not enter the tree
    for what, uid, gid, groups, want, most in cases:
        r = subprocess.run([link_try, places.socket, "4"], capture_output=True, text=True, timeout=30,
                           user=uid, group=gid, extra_groups=groups)
        try:
            got = json.loads(r.stdout)
        except ValueError:
            got = {"out": r.stdout, "err": r.stderr}
        check((got.get("ok"), got.get("error"), got.get("kind")) == want, what + ": the window's answer", got)
        check(got.get("connects", 99) <= most and (most == 0 or got.get("connects", 0) >= 1),
              "  connects %s, at most %d" % (got.get("connects"), most), got)
        check(got.get("announced") == (1 if want[0] else 0),
              "  its window is told of a connection only when it is served", got)
    refusals = e.err_lines("uid %d " % places.stranger)
    check(len(refusals) == 1, "the engine logs the refused window once", refusals)
    check(e.stop() == 0, "SIGTERM ends the engine with 0")


def as_user_call(places, uid, gid, cmd):
    """(ok, value) of one command as that user (ok False when refused or closed)."""
    got = as_user(places, uid, gid, [places.gid], json.dumps({"id": 1, "cmd": cmd}))
    try:
        line = json.loads(got)
    except ValueError:
        return False, got
    return line.get("ok") is True, line.get("value", line)


GROUPS = {"peers": group_peers, "lines": group_lines, "paths": group_paths, "lifecycle": group_lifecycle,
          "connect": group_connect, "token": group_token, "cancel": group_cancel, "bounds": group_bounds,
          "refused": group_refused}


def main():
    global ENGINE, ENGINE_TEST, LINK_TRY, APP_ID, TUN_MTU, DRIVER
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    ap.add_argument("--engine-test", required=True)
    ap.add_argument("--link-try", required=True)
    ap.add_argument("--app-id", required=True)
    ap.add_argument("--tun-mtu", type=int, required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("group", choices=sorted(GROUPS))
    a = ap.parse_args()
    ENGINE = os.path.realpath(a.engine)
    ENGINE_TEST = os.path.realpath(a.engine_test)
    LINK_TRY = os.path.realpath(a.link_try)
    APP_ID = a.app_id
    TUN_MTU = a.tun_mtu
    DRIVER = os.path.realpath(a.driver)
    # Only the connect group uses the kit's namespaces; the others run the engine in an empty
    # network namespace of its own and take the kit for its directory and its processes.
    netkit.run_checks("pd" + a.group[0:2], GROUPS[a.group])


if __name__ == "__main__":
    main()
