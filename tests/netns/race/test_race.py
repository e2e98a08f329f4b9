#!/usr/bin/env python3
"""The probe primitives and the live-path race against real peers in private network namespaces.

    test_race.py --driver PATH --probe PATH --xray-config PATH --standin-bin DIR GROUP

Groups:
  gate     the gate client (pelbux-probe gate) through tinyproxy, reached on a Unix socket (socat),
           to a target on port 80
  inbound  the race (pelbux-probe race) through the stand-in core's probe inbound, started with
           the configuration the real builder writes (pelbux-xray-config tunnel)
  connect  a full-tunnel connect through pelbux-driver with the real engine: pre-flight, rung
           map, the race and the balancer switch to its winner

Each makes its own namespaces and skips (exit 77, with the reason) without root or /dev/net/tun.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "netkit"))
sys.path.insert(0, os.path.join(HERE, "..", "engine"))
import netkit  # noqa: E402
from client import Driver, Files  # noqa: E402

TOOLS = {}
check = netkit.check

SERVER = "203.0.113.7"
SERVICE = "203.0.113.10"   # the service's address: its echo endpoint answers there
OTHER = "203.0.113.11"     # a target of ordinary traffic through the tunnel
SILENT = "198.51.100.200"  # its packets go nowhere
API_HOST = "api.pelbux.example"
UUID = "6f0c4a52-8d3e-4b7a-9a41-2f6d0b9c1e35"
MARKER = "PELBUX-ECHO-1"
PASSWORD = "0123456789abcdef"


def connect_config(ports):
    """A main server reached on several ports of one address, one rung per port."""
    return {"mainServer": {"host": SERVER, "serverName": "node.example",
                           "transports": [{"kind": "vision", "port": p, "security": "tls"}
                                          for p in ports]}}


def nodes(kit, ports):
    """One fake node per port; its own resolver knows the service's name. {port: log file}."""
    return {p: kit.node(SERVER, UUID, port=p, resolve={API_HOST: SERVICE})[1] for p in ports}


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def tool_json(kit, argv, timeout=60):
    r = kit.run(kit.client, argv, check=False, timeout=timeout)
    try:
        return r.returncode, json.loads(r.stdout)
    except ValueError:
        return r.returncode, {"stdout": r.stdout, "stderr": r.stderr}


# ---------------------------------------------------------------------------------------------
def group_gate(kit):
    """Our CONNECT client against a real HTTP proxy: the request head, the Basic login and the
    proxy's answers are tinyproxy's reading of RFC 9110 and RFC 7617, not ours. The proxy sits
    behind a Unix socket of mode 0600 (socat), as the core's probe inbound does."""
    kit.http_target([SERVICE], marker=MARKER)
    http_log = kit.file("http-80.log")
    conf = kit.file("tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("Port 8888\nListen 127.0.0.1\nTimeout 20\nMaxClients 16\nLogLevel Info\n"
                "BasicAuth probe-0 %s\n" % PASSWORD)
    kit.start(kit.client, ["tinyproxy", "-d", "-c", conf], out=kit.file("tinyproxy.log"))
    netkit.wait_listening(kit, kit.client, "127.0.0.1", 8888)
    gate = kit.file("gate.sock")
    kit.start(kit.client, ["socat", "UNIX-LISTEN:%s,fork,mode=600" % gate, "TCP:127.0.0.1:8888"],
              out=kit.file("socat.log"))
    netkit.poll(lambda: os.path.exists(gate), 5, 0.05)

    cases = [
        # (what, socket, user, password, host, path, expected result fields)
        ("the echo endpoint answers with the marker", gate, "probe-0", PASSWORD, SERVICE,
         "/api/echo", {"result": "Passed"}),
        ("a status line without the marker passes a non-echo path", gate, "probe-0", PASSWORD,
         SERVICE, "/generate_204", {"result": "Passed"}),
        ("a closed target port is the proxy's failure to reach it, a verdict on the path", gate,
         "probe-0", PASSWORD, OTHER, "/api/echo", {"result": "Failed", "kind": "Reset", "text": "gate status=500"}),
        ("a wrong password is the gate's own failure (tinyproxy says 401)", gate, "probe-0", "wrong", SERVICE,
         "/api/echo", {"result": "GateDown", "text": "gate auth rejected"}),
    ]
    for what, sock, user, password, host, path, want in cases:
        rc, out = tool_json(kit, [TOOLS["probe"], "gate", sock, user, password, host, path, "5000"])
        got = {k: out.get(k) for k in want}
        check(rc == 0 and got == want, "gate: " + what, out)
        if want["result"] == "Passed":
            check(isinstance(out.get("bytes"), int) and out["bytes"] >= 5,
                  "gate: " + what + ": the bytes received are counted", out)
    rc, out = tool_json(kit, [TOOLS["probe"], "gate", kit.file("none.sock"), "probe-0", PASSWORD, SERVICE,
                              "/api/echo", "5000"])
    check(rc == 0 and out.get("result") == "GateDown" and out.get("text", "").startswith("gate connect: "),
          "gate: no socket at all is the gate's own failure", out)

    # A target whose packets vanish (routed through a neighbour whose hardware address nobody
    # has): the proxy is still trying to connect when the budget runs out, so its answer never
    # comes. The probe ends at its deadline as the gate's own failure, never as a verdict on the
    # network.
    kit.run(kit.client, ["ip", "neigh", "add", "192.168.150.77", "lladdr", "02:00:00:00:00:77",
                         "dev", kit.uplink, "nud", "permanent"])
    kit.run(kit.client, ["ip", "route", "add", SILENT + "/32", "via", "192.168.150.77"])
    rc, out = tool_json(kit, [TOOLS["probe"], "gate", gate, "probe-0", PASSWORD, SILENT,
                              "/api/echo", "1500"])
    print("     silent target: %s" % json.dumps(out, ensure_ascii=False))
    check(rc == 0 and out.get("result") == "GateDown" and
          out.get("text", "").startswith("gate reply: ") and
          1500 <= out.get("elapsed_ms", 0) < 6000,
          "gate: a target that never answers ends at the deadline as the gate's failure", out)
    requests = [re.sub(r" from \S+$", "", l) for l in read(http_log).splitlines()
                if l.startswith("http ") and " GET " in l]
    check(requests == ["http %s:80 GET /api/echo" % SERVICE, "http %s:80 GET /generate_204" % SERVICE],
          "the target saw exactly the two requests that passed the gate", requests)


# ---------------------------------------------------------------------------------------------
def standin_config(kit, ports):
    request = {"server_ipv4": SERVER, "xray_port": 443, "vless_uuid": UUID,
               "server_domain": "node.example", "tun_name": "pelbux0",
               "connect_config": json.dumps(connect_config(ports)),
               "uplink": {"device": kit.uplink, "address": "192.168.150.2"},
               "ladder": [[0, n] for n in range(len(ports))],
               "api_socket": os.path.join(sockets_dir(kit), "api.sock"),
               "probe_socket": probe_socket(kit),
               "selection": {"rung": [0, 0], "local_exit_transport": 0, "local_exit_off": False},
               "tls_fingerprint": {"fingerprint": "chrome", "canary": None, "off": False},
               "probe_password": PASSWORD}
    r = subprocess.run([TOOLS["xray_config"], "tunnel"], input=json.dumps(request),
                       capture_output=True, text=True, check=True, timeout=30)
    path = kit.file("tunnel.json")
    with open(path, "w") as f:
        f.write(r.stdout.strip())
    os.chmod(path, 0o600)
    return path


def sockets_dir(kit):
    d = kit.file("core")
    os.makedirs(d, mode=0o700, exist_ok=True)
    return d


def probe_socket(kit):
    return os.path.join(sockets_dir(kit), "probe.sock")


def start_standin(kit, config, script):
    path = kit.file("standin-script.json")
    with open(path, "w") as f:
        json.dump(script, f)
    out = kit.file("standin.out")
    env = {"XRAY_LOCATION_ASSET": TOOLS["standin_bin"], "XRAY_STANDIN_SCRIPT": path}
    p = kit.start(kit.client, [os.path.join(TOOLS["standin_bin"], "xray"), "run", "-c", config],
                  out=out, env=env)
    netkit.poll(lambda: os.path.exists(probe_socket(kit)), 5, 0.05)
    return p, out


def race(kit, password, rungs):
    rc, out = tool_json(kit, [TOOLS["probe"], "race", probe_socket(kit), password] +
                        [str(r) for r in rungs])
    check(rc == 0 and "results" in out, "race answers", out)
    return out


def group_inbound(kit):
    """Each candidate signs in as probe-N and the core's routing sends it through rung N."""
    ports = [443, 8443, 9443, 10443]
    logs = nodes(kit, ports)
    kit.http_target([SERVICE], marker=MARKER)
    config = standin_config(kit, ports)
    # Rung 0 answers late, rung 1 at once, rung 2 is reset, rung 3 never answers (its dial would
    # hang far beyond the race's deadline).
    core, core_out = start_standin(kit, config, {
        "dial_timeout_ms": 20000,
        "outbounds": {"rung-0": "delay:1200", "rung-2": "reset", "rung-3": "silent"}})

    out = race(kit, PASSWORD, [3, 1, 0, 2])
    print("     race: %s" % json.dumps(out, ensure_ascii=False))
    results = out.get("results", [])
    check([r["rung"] for r in results] == [0, 1, 2, 3],
          "results come back in rung order, not in the order given or of speed", results)
    by_rung = {r["rung"]: r for r in results}
    slow, fast = by_rung.get(0, {}), by_rung.get(1, {})
    check(slow.get("failed") is False and fast.get("failed") is False and
          isinstance(slow.get("ms"), int) and slow["ms"] >= 1200 and
          isinstance(fast.get("ms"), int) and fast["ms"] < slow["ms"],
          "the late rung and the prompt rung both succeed, each with its own time", results)
    check(by_rung.get(2, {}).get("failure") == "Reset" and
          by_rung.get(3, {}).get("failure") == "Timeout" and
          by_rung.get(2, {}).get("ms") is None and by_rung.get(3, {}).get("ms") is None,
          "the reset rung fails with Reset, the silent one with Timeout", results)
    check(re.fullmatch(r"0: \d+ мс, 1: \d+ мс, 2: сброс, 3: молчит", out.get("summary", "")),
          "the summary names every rung's outcome", out.get("summary"))
    # The silent rung holds the race until its read gives up, but never past the common deadline
    # by more than a loaded machine's slack; its dial alone would take 20 s.
    check(2900 <= out.get("elapsed_ms", 0) < 10000,
          "the race ends with its silent candidate, within its deadline", out.get("elapsed_ms"))

    text = read(core_out)
    for n in range(4):
        check(re.search(r"\[probe-in >> rung-%d\] by rule #\d+ email: probe-%d\b" % (n, n), text),
              "probe-%d is routed through rung-%d by its account" % (n, n), text[-3000:])
    for port, reached in ((443, True), (8443, True), (9443, False), (10443, False)):
        got = ("accepted %s:80" % API_HOST) in read(logs[port])
        check(got == reached, "the node on port %d %s the echo request" %
              (port, "carried" if reached else "never saw"), read(logs[port]))

    out = race(kit, "wrong", [0, 1])
    check(out.get("summary") == "0: отказ, 1: отказ" and
          all(r["failed"] and r["failure"] == "Refused" for r in out.get("results", [])),
          "a password the inbound refuses counts as Refused for every candidate", out)
    kit.stop(core)
    out = race(kit, PASSWORD, [0])
    check(out.get("summary") == "0: отказ", "no probe inbound at all: Refused", out)


# ---------------------------------------------------------------------------------------------
def api_calls(path):
    return [json.loads(l) for l in read(path).splitlines() if l.strip()]


def this_connect(lines):
    """The "[desktop] " texts of the latest connect in a session log."""
    texts = [l.split("[desktop] ", 1)[1] for l in lines if "[desktop] " in l]
    begins = [i for i, t in enumerate(texts) if t == "Подготовка полного туннеля"]
    return texts[begins[-1]:] if begins else texts


def first_text(texts, prefix):
    found = [t for t in texts if t.startswith(prefix)]
    return found[0] if found else None


def start_rung_of(texts):
    first = first_text(texts, "Гонка первого подключения: ")
    m = first and re.fullmatch(r"Гонка первого подключения: победила ступень (\d)/4 .*", first)
    check(m and m.group(1) in "01", "the start rung is one of the first two live rungs", first)
    return int(m.group(1)) if m else 0


def carried_by(kit, logs, path):
    """Fetches a page through the tunnel; gives the ports of the nodes that carried it."""
    seen = {p: read(log).count("accepted %s:80" % OTHER) for p, log in logs.items()}
    r = kit.run(kit.client, [sys.executable, "-c",
                             "import urllib.request,sys;sys.stdout.write(urllib.request.urlopen("
                             "'http://%s%s',timeout=10).read().decode())" % (OTHER, path)],
                check=False, timeout=30)
    check(r.returncode == 0 and ("target %s:80 path %s" % (OTHER, path)) in r.stdout,
          "a page through the tunnel loads", r.stdout + r.stderr)
    return [p for p, log in sorted(logs.items())
            if read(log).count("accepted %s:80" % OTHER) > seen[p]]


def group_connect(kit):
    # The first transport's port has no node: the scan finds it refused, and it moves to the end
    # of the ladder, which is then 443, 8443, 9443, 7443 (rungs 0-3). The start rung is rung 0,
    # or rung 1 when its scan was much faster; both answer the race late (or not at all), so
    # rung 2 wins it whichever of the two the start rung is.
    ports = [7443, 443, 8443, 9443]
    logs = nodes(kit, ports[1:])
    kit.http_target([SERVICE, OTHER], marker=MARKER)
    files = Files(kit)
    api_record = kit.file("api-record.jsonl")
    xray = os.path.join(TOOLS["standin_bin"], "xray-x86_64-unknown-linux-gnu")
    late = {"rung-0": "delay:1500", "rung-1": "delay:1500"}

    def connect(d, script, doc=None):
        """Connects with the stand-in's script; gives this connect's texts, its vpn-stage
        payloads and the API commands the core got, as (balancer, outbound) pairs."""
        files.set_script(dict(script, api_record=api_record))
        calls, stages = len(api_calls(api_record)), len(d.events("vpn-stage"))
        args = {"serverHost": SERVER, "serverName": "Race node", "serverDomain": "node.example",
                "xrayPort": 443, "vlessUuid": UUID,
                "connectConfig": json.dumps(doc or connect_config(ports)), "configSource": "server",
                "authToken": None, "viaRu": None, "configRev": None}
        ok, value, took = d.call("connect_vpn", args, timeout=60)
        check(ok and value is None, "connect answers null", (value, d.dump()))
        print("     connect took %.2f s" % took)
        texts = this_connect(d.logs())
        for t in texts:
            if re.match(r"Предполётная|Карта ступеней|Гонка|Стартовая ступень|Ступень \d", t):
                print("     " + t)
        made = api_calls(api_record)[calls:]
        check(all(c["api"][:7] == [xray, "api", "bo", "--server=unix:///run/pelbux/core/api.sock", "-t", "2", "-b"]
                  and len(c["api"]) == 9 and c["cwd"] == TOOLS["standin_bin"] for c in made),
              "every override is the core's API command, run from the core's directory", made)
        return texts, d.events("vpn-stage")[stages:], [tuple(c["api"][7:]) for c in made]

    d = Driver(kit, files, TOOLS["driver"])
    try:
        # Rung 1 is reset by the core: it loses the race with the late rung 0.
        texts, stages, calls = connect(d, {"outbounds": {"rung-0": "delay:1500", "rung-1": "reset"}})
        pre = first_text(texts, "Предполётная проверка узлов: ")
        check(pre is not None and re.fullmatch(
            r"Предполётная проверка узлов: живых 3, недоступных 1 из 4 за \d+ мс — начинаю с "
            r"работающего варианта", pre), "the pre-flight line counts the live and the refused "
            "endpoints and says the ladder now starts elsewhere", pre)
        check(first_text(texts, "Карта ступеней: ") == "Карта ступеней: 3 живых, 1 сброс",
              "the rung-map line", first_text(texts, "Карта ступеней: "))
        start = start_rung_of(texts)
        check(stages == [{"stage": "scanning"}, {"stage": "starting"}, {"stage": "routes"},
                         {"stage": "probing"}, {"done": 0, "stage": "racing", "total": 3},
                         {"done": 2, "stage": "racing", "total": 3}],
              "the stages in order; the race has three candidates, two of which answer", stages)
        summary = first_text(texts, "Гонка живого пути: ")
        m = summary and re.fullmatch(r"Гонка живого пути: 0: (\d+) мс, 1: сброс, 2: (\d+) мс",
                                     summary)
        check(m and int(m.group(1)) >= 1500 and int(m.group(2)) + 250 < int(m.group(1)),
              "the race summary: the late rung, the reset rung, and the winner well ahead", summary)
        switched = first_text(texts, "Стартовая ступень ")
        check(switched is not None and re.fullmatch(
            r"Стартовая ступень %d→2: живой путь проверен насквозь, переключение за \d+ мс" % start,
            switched), "the balancers are switched from the start rung to the winner", switched)
        check(calls[:2] == [("bal-main", "rung-2"), ("bal-voice", "voice-rung-2")],
              "the core got the two overrides to the winner", calls)
        for port, reached in ((443, True), (8443, False), (9443, True)):
            check((("accepted %s:80" % API_HOST) in read(logs[port])) == reached,
                  "the race's echo request %s the node on port %d" %
                  ("reached" if reached else "never reached", port), read(logs[port]))
        with open(files.config_path) as f:
            inbound = [i for i in json.load(f)["inbounds"] if i.get("tag") == "probe-in"]
        secret = inbound[0]["settings"]["accounts"][0]["pass"] if inbound else None
        check(secret and re.fullmatch(r"[0-9a-f]{16}", secret) and
              not any(secret in l for l in d.logs()) and secret not in "".join(d.stderr),
              "the probe password the race signed in with is in no log line", secret)
        # New connections follow the winner.
        check(carried_by(kit, logs, "/page") == [9443],
              "ordinary traffic leaves by the winner's node (port 9443), no other")
        ok, value, _ = d.call("disconnect_vpn")
        check(ok and value is None, "disconnect answers null", value)

        # Without voice outbounds only the main balancer moves.
        doc = dict(connect_config(ports), defaultDirect=True)
        texts, _, calls = connect(d, {"outbounds": late}, doc)
        start = start_rung_of(texts)
        switched = first_text(texts, "Стартовая ступень ")
        check(switched is not None and switched.startswith("Стартовая ступень %d→2: " % start) and
              calls[:1] == [("bal-main", "rung-2")] and
              all(b != "bal-voice" for b, _ in calls),
              "defaultDirect: the switch points bal-main at the winner and leaves bal-voice alone",
              (switched, calls))
        ok, value, _ = d.call("disconnect_vpn")
        check(ok and value is None, "disconnect after the switch without voice", value)

        # The core refuses the second override: the first is taken back, the session stays on
        # its start rung, and its traffic keeps leaving by it.
        texts, _, calls = connect(d, {"api_fail": ["bal-voice"], "outbounds": late})
        start = start_rung_of(texts)
        refused = [t for t in texts if re.match(r"Ступень \d выиграла гонку", t)]
        check(len(refused) == 1 and re.fullmatch(
            r"Ступень 2 выиграла гонку, но переключить не вышло \(.+\) — остаюсь на %d" % start,
            refused[0]) and first_text(texts, "Стартовая ступень ") is None,
            "the refused switch is logged and the start rung kept", texts[-8:])
        check(calls[:4] == [("bal-main", "rung-2"), ("bal-voice", "voice-rung-2"),
                            ("bal-main", "rung-%d" % start), ("bal-voice", "voice-rung-%d" % start)],
              "the balancers are pointed back at the start rung's outbounds", calls)
        check(carried_by(kit, logs, "/again") == [ports[1:][start]],
              "traffic leaves by the start rung's node after the failed switch")
        ok, value, _ = d.call("disconnect_vpn")
        check(ok and value is None, "disconnect after the failed switch", value)
    finally:
        rc = d.close()
    check(rc == 0, "the driver ends cleanly",
          "exit status %s; its last standard error:\n%s" % (rc, "".join(d.stderr[-30:])))


GROUPS = {"gate": group_gate, "inbound": group_inbound, "connect": group_connect}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--xray-config", required=True)
    ap.add_argument("--standin-bin", required=True)
    ap.add_argument("group", choices=sorted(GROUPS))
    a = ap.parse_args()
    TOOLS.update(driver=os.path.realpath(a.driver), probe=os.path.realpath(a.probe),
                 xray_config=os.path.realpath(a.xray_config),
                 standin_bin=os.path.realpath(a.standin_bin))
    netkit.skip_unless_able()
    if a.group == "gate" and not (shutil.which("tinyproxy") and shutil.which("socat")):
        print("SKIP: tinyproxy or socat is missing")
        sys.exit(netkit.SKIP)
    netkit.run_checks("pr" + a.group[0], GROUPS[a.group])

if __name__ == "__main__":
    main()
