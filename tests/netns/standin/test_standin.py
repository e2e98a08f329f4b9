#!/usr/bin/env python3
"""Self-tests of the stand-in core.   test_standin.py --xray PATH GROUP
Groups: cli (no privileges), lifecycle, socks_api, tun_tcp (root, /dev/net/tun; else skipped)."""
import argparse
import errno
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "netkit"))
sys.path.insert(0, HERE)
import configs  # noqa: E402
import netkit  # noqa: E402

XRAY = None
FAILURES = []


# The core refuses a bad configuration at once (a few milliseconds of its own work); the bound has a
# margin of several times the client's 250 ms early-exit window, for a loaded machine.
REFUSAL_MS = 1000

def check(cond, what, detail=""):
    print(("ok   " if cond else "FAIL ") + what + ("" if cond or not detail else "\n     " + str(detail)[:3000]))
    if not cond:
        FAILURES.append(what)


def env_for(script=None, assets=True):
    env = dict(os.environ)
    env.pop("XRAY_STANDIN_SCRIPT", None)
    if assets:
        env["XRAY_LOCATION_ASSET"] = os.path.dirname(XRAY)
    else:
        env.pop("XRAY_LOCATION_ASSET", None)
    if script:
        env["XRAY_STANDIN_SCRIPT"] = script
    return env


def write(path, doc):
    with open(path, "w") as f:
        f.write(doc if isinstance(doc, str) else configs.text(doc))
    return path


def timed_run(argv, env, ns=None, timeout=10):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + argv
    start = time.monotonic()
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
    return r, (time.monotonic() - start) * 1000


def refusal(r):
    """The version line and the last line of a refused start; both go to standard output."""
    lines = r.stdout.strip().splitlines()
    return (lines[0] if lines else ""), (lines[-1] if lines else "")


def refused(r, code=23):
    first, last = refusal(r)
    return r.returncode == code and first.startswith("Xray ") and last.startswith("Failed to start: ")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---------------------------------------------------------------------------------------------
def group_cli(tmp):
    for argv in ([], ["run"], ["run", "-c"], ["run", "-config", "x.json"], ["run", "-c", "a", "b"],
                 ["run", "-test"], ["version", "x"], ["help"], ["api"], ["api", "bo"],
                 ["api", "bo", "--server=127.0.0.1:1", "-t", "2", "-b", "bal-main"],
                 ["api", "bo", "--server=127.0.0.1:1", "-t", "2", "-b", "bal-main", "rung-1", "-r"],
                 ["api", "bo", "--server=localhost:1", "-t", "2", "-b", "bal-main", "rung-1"],
                 ["api", "bo", "-s", "127.0.0.1:1", "-t", "2", "-b", "bal-main", "rung-1"]):
        r, _ = timed_run([XRAY] + argv, env_for())
        check(r.returncode == 2 and "usage" in r.stderr, "usage and exit 2 for %r" % argv, r)
    r, _ = timed_run([XRAY, "version"], env_for())
    check(r.returncode == 0 and r.stdout.startswith("Xray "), "version", r)

    # The refusal path never reaches the inbounds, so this runs without privileges; the TUN
    # name is one no real device has, in case a refusal were missed.
    sockets = os.path.join(tmp, "core")
    os.makedirs(sockets, mode=0o700)
    base = configs.tunnel(sockets, "203.0.113.5", rungs=3, relay=("203.0.113.9", 443), tun_name="sktest0")
    good = write(os.path.join(tmp, "good.json"), base)
    r, _ = timed_run([XRAY, "run", "-test", "-c", good], env_for())
    check(r.returncode == 0 and "Configuration OK." in r.stdout, "full-tunnel configuration passes -test", r)
    phone = write(os.path.join(tmp, "phone.json"), configs.phone(sockets, "192.168.43.1", 1080))
    r, _ = timed_run([XRAY, "run", "-test", "-c", phone], env_for())
    check(r.returncode == 0, "phone-mode configuration passes -test", r)

    def outbound(doc, tag):
        return next(o for o in doc["outbounds"] if o["tag"] == tag)

    def reality(d):
        s = outbound(d, "rung-0")["streamSettings"]
        s["security"] = "reality"
        s["realitySettings"] = {"serverName": "a.example", "fingerprint": "hellochrome_120",
                                "publicKey": "short", "shortId": "", "spiderX": ""}

    bad = [
        ("duplicate outbound tag", lambda d: outbound(d, "rung-2").update(tag="rung-1"), "existing tag found: rung-1"),
        ("duplicate inbound tag", lambda d: d["inbounds"][2].update(tag="api-in"), "existing tag found: api-in"),
        ("unknown balancer", lambda d: d["routing"]["rules"][-1].update(balancerTag="bal-x"), "balancer bal-x not found"),
        ("unknown outbound in a rule", lambda d: d["routing"]["rules"][1].update(outboundTag="rung-7"),
         "outbound rung-7 not found"),
        ("unknown inbound in a rule", lambda d: d["routing"]["rules"][0].update(inboundTag=["api-x"]),
         "inbound api-x not found"),
        ("selector matching nothing", lambda d: d["routing"]["balancers"].append({"tag": "bal-noloc", "selector": ["proxy-noloc"]}),
         "matches no outbound"),
        ("dangling dialerProxy", lambda d: outbound(d, "rung-2")["streamSettings"]["sockopt"].update(dialerProxy="relay-7"),
         "dialerProxy relay-7 not found"),
        ("dialerProxy loop", lambda d: outbound(d, "relay-0")["streamSettings"]["sockopt"].update(dialerProxy="rung-1"),
         "dialerProxy loop"),
        ("regexp that does not compile", lambda d: d["routing"]["rules"][-3]["domain"].append("regexp:(unclosed"),
         "failed to parse regexp"),
        ("bad CIDR", lambda d: d["routing"]["rules"][9]["ip"].append("10.0.0.0/33"), "invalid IP: 10.0.0.0/33"),
        ("unknown geoip", lambda d: d["routing"]["rules"][9]["ip"].append("geoip:ru"), "failed to load geoip"),
        ("bad port list", lambda d: d["routing"]["rules"][-4].update(port="443-70000"), "invalid port range"),
        ("bad network", lambda d: d["routing"]["rules"][-1].update(network="tcp,sctp"), "unknown network"),
        ("port 0 on a VLESS server", lambda d: outbound(d, "rung-0")["settings"]["vnext"][0].update(port=0), "invalid port"),
        ("bad user id", lambda d: outbound(d, "rung-0")["settings"]["vnext"][0]["users"][0].update(id="x" * 40),
         "invalid UUID"),
        ("unsupported flow", lambda d: outbound(d, "rung-0")["settings"]["vnext"][0]["users"][0].update(flow="xtls-rprx-direct"),
         "doesn't support"),
        ("missing encryption", lambda d: outbound(d, "rung-0")["settings"]["vnext"][0]["users"][0].pop("encryption"),
         "encryption"),
        ("bad REALITY key", reality, "invalid \"publicKey\""),
        ("unknown fingerprint", lambda d: outbound(d, "rung-1")["streamSettings"]["tlsSettings"].update(fingerprint="chrom"),
         "unknown \"fingerprint\": chrom"),
        # Go's own hello is for the TLS form only (infra/conf/transport_internet.go, REALITYConfig.Build).
        ("Go's own hello in REALITY", lambda d: (reality(d), outbound(d, "rung-0")["streamSettings"]["realitySettings"].update(
            fingerprint="unsafe", publicKey=configs.PUBLIC_KEY)), 'invalid "fingerprint": unsafe'),
        ("hellogolang in REALITY", lambda d: (reality(d), outbound(d, "rung-0")["streamSettings"]["realitySettings"].update(
            fingerprint="HelloGolang", publicKey=configs.PUBLIC_KEY)), 'invalid "fingerprint": HelloGolang'),
        ("unknown protocol", lambda d: outbound(d, "block").update(protocol="vmess"), "unknown outbound protocol"),
        ("rule without target", lambda d: d["routing"]["rules"][0].pop("outboundTag"), "neither outboundTag nor balancerTag"),
        ("rule without matcher", lambda d: d["routing"]["rules"].append({"type": "field", "outboundTag": "direct"}),
         "no effective fields"),
        ("bad listen address", lambda d: d["inbounds"][1].update(listen="127.0.0.300"),
         "unable to listen on domain address: 127.0.0.300"),
        ("a socket path without an octal mode", lambda d: d["inbounds"][1].update(listen=sockets + "/api.sock,0x1"),
         "failed to parse permission: 0x1"),
        ("TUN MTU too small", lambda d: d["inbounds"][0]["settings"].update(MTU=100), "invalid MTU"),
        ("bad TUN name", lambda d: d["inbounds"][0]["settings"].update(name="a-name-far-too-long"), "invalid tun name"),
        ("text where a number belongs", lambda d: d["inbounds"][0]["settings"].update(MTU="1400"), "\"MTU\" must be an integer"),
        ("the TLS form saying reality", lambda d: outbound(d, "rung-1")["streamSettings"].update(security="reality"),
         'REALITY: Empty "realitySettings".'),
        ("a look-ahead expression", lambda d: d["routing"]["rules"][-3]["domain"].append("regexp:a(?=b)"),
         "failed to parse regexp: a(?=b)"),
        ("an expression with the any-byte escape", lambda d: d["routing"]["rules"][-3]["domain"].append("regexp:a\\C"),
         "failed to parse regexp"),
        ("a back-reference in a DNS server's domains",
         lambda d: next(x for x in d["dns"]["servers"] if isinstance(x, dict))["domains"].append("regexp:(a)\\1"),
         "failed to parse regexp"),
        ("bad DNS server", lambda d: d["dns"]["servers"].append("77.88.8"), "invalid DNS server address"),
        ("no outbounds", lambda d: d.update(outbounds=[]), "no outbound"),
    ]
    script = write(os.path.join(tmp, "script.json"), {})
    for name, fn, want in bad:
        path = write(os.path.join(tmp, "bad.json"), configs.mutated(base, fn))
        for mode in (["run", "-test", "-c", path], ["run", "-c", path]):
            r, ms = timed_run([XRAY] + mode, env_for(script))
            check(refused(r) and want in refusal(r)[1] and ms < REFUSAL_MS,
                  "refused (%s%s): %s in %.0f ms" % (name, ", -test" if "-test" in mode else "", want, ms), r)
    path = write(os.path.join(tmp, "bad.json"), "{\"inbounds\": [")
    r, ms = timed_run([XRAY, "run", "-c", path], env_for(script))
    check(refused(r) and "invalid JSON" in r.stdout and ms < REFUSAL_MS, "refused: text that is not JSON", r)
    r, ms = timed_run([XRAY, "run", "-c", good], env_for(script, assets=False))
    check(refused(r) and "XRAY_LOCATION_ASSET" in r.stdout and ms < REFUSAL_MS, "refused: XRAY_LOCATION_ASSET unset", r)
    refuse = write(os.path.join(tmp, "refuse.json"), {"refuse": "scripted refusal for the test"})
    r, ms = timed_run([XRAY, "run", "-c", good], env_for(refuse))
    check(refused(r) and refusal(r)[1] == "Failed to start: scripted refusal for the test" and ms < REFUSAL_MS,
          "scripted refusal", r)

    # The real core opens geoip.dat from its asset directory for a geoip: rule.
    bare = os.path.join(tmp, "bare-assets")
    os.makedirs(bare, exist_ok=True)
    env = env_for(script)
    env["XRAY_LOCATION_ASSET"] = bare
    r, ms = timed_run([XRAY, "run", "-test", "-c", good], env)
    check(refused(r) and (bare + "/geoip.dat: no such file or directory") in refusal(r)[1],
          "refused: no geoip.dat in the asset directory", r)

    # The real loader matches keys without regard to case and ignores unknown ones; it takes an
    # unknown domain strategy as AsIs and drops an API service it does not know; RE2 syntax.
    lenient = [
        ("keys in another letter case", lambda d: d["inbounds"][0]["settings"].update(
            {"mtu": d["inbounds"][0]["settings"].pop("MTU")})),
        ("unknown keys", lambda d: (d.update(observatory={"x": 1}), outbound(d, "direct").update(comment="kept"))),
        ("an unknown domain strategy", lambda d: d["routing"].update(domainStrategy="NoSuchStrategy")),
        ("an unknown API service", lambda d: d["api"]["services"].append("MagicService")),
        ("a case-insensitive expression", lambda d: d["routing"]["rules"][-3]["domain"].append("regexp:(?i)^Video\\.")),
        ("Go's own hello in the TLS form", lambda d: outbound(d, "rung-1")["streamSettings"]["tlsSettings"].update(
            fingerprint="unsafe")),
        ("a randomized hello in REALITY", lambda d: (reality(d), outbound(d, "rung-0")["streamSettings"]["realitySettings"].update(
            fingerprint="randomized", publicKey=configs.PUBLIC_KEY))),
    ]
    for name, fn in lenient:
        path = write(os.path.join(tmp, "lenient.json"), configs.mutated(base, fn))
        r, _ = timed_run([XRAY, "run", "-test", "-c", path], env_for(script))
        check(r.returncode == 0 and "Configuration OK." in r.stdout, "accepted as the real core does: " + name, r)

    # A socket a killed core left behind: the start fails in Go's words, exit 255 (the client
    # removes leftovers before each start).
    path = os.path.join(sockets, "api.sock")
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(path)
    stale.close()
    # Without a TUN inbound: this group runs outside any namespace, and the core opens its device
    # before its inbounds listen.
    busy = write(os.path.join(tmp, "busy.json"), configs.without_tun(base, port=free_port()))
    r, ms = timed_run([XRAY, "run", "-c", busy], env_for(script))
    check(refused(r, 255) and refusal(r)[1] == "Failed to start: app/proxyman/inbound: failed to listen Unix "
          "Domain Socket on %s > listen unix %s: bind: address already in use" % (path, path) and ms < REFUSAL_MS,
          "a socket left behind: exit 255 with the core's words", r)
    os.unlink(path)


# ---------------------------------------------------------------------------------------------
def clear_sockets(doc):
    """What a killed core left at the sockets its configuration names, removed as the client
    removes it before each start."""
    for i in doc.get("inbounds", []):
        listen = i.get("listen", "")
        if listen.startswith("/"):
            path = listen.split(",", 1)[0]
            for p in (path, path + ".lock"):
                if os.path.lexists(p):
                    os.unlink(p)


def sockets_dir(kit):
    """The root-only directory of the stand-in's sockets, as the client's run directory has it."""
    d = kit.file("core")
    os.makedirs(d, mode=0o700, exist_ok=True)
    return d


class Standin:
    def __init__(self, kit, doc, script=None, name="standin"):
        self.kit = kit
        clear_sockets(doc)
        self.config = write(kit.file(name + ".json"), doc)
        self.script = write(kit.file(name + "-script.json"), script) if script is not None else None
        self.out = kit.file(name + ".out")
        self.proc = kit.start(kit.client, [XRAY, "run", "-c", self.config], out=self.out, env=env_for(self.script))

    def output(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def wait(self, text, timeout=5.0):
        return netkit.wait_for_text(self.out, text, timeout)

    def kill(self, sig=9):
        self.kit.stop(self.proc, sig)


def link(kit, name):
    r = kit.run(kit.client, ["ip", "-o", "link", "show", name], check=False)
    return r.stdout if r.returncode == 0 else None


def wait_link(kit, name, present, timeout=2.0):
    deadline = time.monotonic() + timeout
    while (link(kit, name) is not None) != present:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def as_nobody(argv):
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv


def group_lifecycle(kit):
    sockets = sockets_dir(kit)
    doc = configs.tunnel(sockets, "203.0.113.5")
    s = Standin(kit, doc, {})
    s.wait(" up\n")
    # The client's configuration makes no TCP listener: the API and the probe inbound are the two
    # sockets, mode 0600 in a 0700 directory, which no other user can connect to.
    # (The stand-in's one TCP listener carries its TUN's flows and is bound to its private device,
    # where nothing else can reach it: it stands for the real core's user-space stack.)
    listening = [l for l in kit.run(kit.client, ["ss", "-Hltnp"]).stdout.splitlines()
                 if "pid=%d," % s.proc.pid in l and "%pelbux0-n:" not in l]
    check(not listening, "the core holds no TCP listening socket (ss -ltn)", listening)
    modes = {n: oct(os.stat(os.path.join(sockets, n)).st_mode & 0o7777) for n in ("api.sock", "probe.sock")}
    check(modes == {"api.sock": "0o600", "probe.sock": "0o600"} and
          os.stat(sockets).st_mode & 0o777 == 0o700, "both sockets 0600 in a 0700 directory", modes)
    # Copies the other user can run wherever the tree lies.
    r = kit.run(kit.client, as_nobody([sys.executable, netkit.readable_copy(os.path.join(HERE, "client.py")), "proxy",
                                       os.path.join(sockets, "probe.sock"), "probe-0", configs.PROBE_PASSWORD,
                                       "203.0.113.10", "80", "/"]), check=False, timeout=20)
    got = json.loads(r.stdout or "{}")
    check(got.get("errno") == errno.EACCES, "another user cannot connect to the probe socket (EACCES)", (got, r.stderr))
    r = kit.run(kit.client, as_nobody([netkit.readable_copy(XRAY), "api", "bo", "--server=unix://" + os.path.join(sockets, "api.sock"),
                                       "-t", "2", "-b", "bal-main", "rung-1"]), check=False, env=env_for(), timeout=20)
    check(r.returncode == 1 and "permission denied" in r.stderr, "another user's api bo fails to dial the API socket", r)
    # Inbounds the core gives no socket listener: SOCKS (it serves no unix network) and a
    # dokodemo-door without "unix" in its networks; the core starts all the same.
    def no_listeners(d):
        for i in d["inbounds"]:
            if i["tag"] == "probe-in":
                i.update(protocol="socks", settings={"auth": "password", "accounts": i["settings"]["accounts"]})
            if i["tag"] == "api-in":
                i["settings"]["network"] = "tcp"
    s.kill(9)
    check(all(os.path.lexists(os.path.join(sockets, n)) for n in ("api.sock", "api.sock.lock")),
          "a killed core leaves its socket and lock file behind")
    wait_link(kit, "pelbux0", False)
    quiet = Standin(kit, configs.mutated(doc, no_listeners), {}, name="nolisteners")
    quiet.wait(" up\n")
    check(not any(os.path.lexists(os.path.join(sockets, n)) for n in ("api.sock", "probe.sock")) and
          not [l for l in kit.run(kit.client, ["ss", "-Hltnp"]).stdout.splitlines()
               if "pid=%d," % quiet.proc.pid in l and "%pelbux0-n:" not in l],
          "SOCKS on a socket and dokodemo-door without the unix network: started, no listener at all",
          (os.listdir(sockets), quiet.output()[-800:]))
    quiet.kill(9)
    wait_link(kit, "pelbux0", False)
    s = Standin(kit, doc, {}, name="again")
    s.wait(" up\n")
    state = link(kit, "pelbux0")  # read right after the line: the device must already be there
    up_lines = [l for l in s.output().splitlines() if "proxy/tun:" in l]
    check(state is not None and "mtu 1400" in state and ",UP" in state, "device exists with its configured MTU 1400 and up when the line comes", state)
    check(len(up_lines) == 1 and up_lines[0].endswith("] proxy/tun: pelbux0 up"), "one 'proxy/tun: pelbux0 up' line",
          up_lines)
    s.kill(9)
    check(wait_link(kit, "pelbux0", False), "kill -9 removes the device")

    s = Standin(kit, doc, {"tun": "persist"}, name="persist")
    s.wait(" up\n")
    s.kill(9)
    time.sleep(0.3)
    check(link(kit, "pelbux0") is not None, "a persistent device survives kill -9")
    kit.run(kit.client, ["ip", "link", "del", "pelbux0"], check=False)

    # A device it cannot make ends the core as the real one ends (main/run.go): the bare errno
    # behind the server's creation, on standard output, exit 23, before any inbound listens.
    holder = Standin(kit, doc, {}, name="holder")
    holder.wait(" up\n")
    cfg_busy = write(kit.file("busy-tun.json"), doc)
    r, ms = timed_run([XRAY, "run", "-c", cfg_busy], env_for(), ns=kit.client)
    check(refused(r) and refusal(r)[1] == "Failed to start: main: failed to create server > device or resource busy"
          and ms < REFUSAL_MS, "a device another core holds: 'device or resource busy', exit 23 (%.0f ms)" % ms, r)
    holder.kill(9)
    wait_link(kit, "pelbux0", False)
    for errno_text in ("no such device", "no such file or directory", "Link not found"):
        script = write(kit.file("tunfail-script.json"), {"tun": "fail:" + errno_text})
        r, ms = timed_run([XRAY, "run", "-c", cfg_busy], env_for(script), ns=kit.client)
        check(refused(r) and refusal(r)[1] == "Failed to start: main: failed to create server > " + errno_text and
              "listening TCP" not in r.stdout and link(kit, "pelbux0") is None and ms < REFUSAL_MS,
              "scripted device failure '%s': exit 23, nothing listened, no device" % errno_text, r)
    # After a delay (a core slow to get there) the same failure ends a core that already runs.
    s = Standin(kit, doc, {"tun": "fail:no such device", "tun_delay_ms": 400}, name="latefail")
    s.wait("started")
    rc = s.proc.wait(timeout=10)
    check(rc == 23 and s.output().rstrip().endswith("Failed to start: main: failed to create server > no such device"),
          "a late device failure: the same line, exit 23", (rc, s.output()[-500:]))

    s = Standin(kit, doc, {"tun_delay_ms": 400, "up_line": False}, name="delay")
    s.wait("started")
    early = link(kit, "pelbux0")
    check(early is None and wait_link(kit, "pelbux0", True, 2.0), "tun_delay_ms: the device comes late")
    time.sleep(0.1)
    check("proxy/tun:" not in s.output(), "up_line false: no up line")
    s.kill(9)
    wait_link(kit, "pelbux0", False)

    # Per-start overrides, scripted exit, timed and injected lines.
    fifo = kit.file("inject.fifo")
    script = {"inject": fifo,
              "lines": [{"at_ms": 150, "text": "x509: certificate is valid for a.example, not b.example"},
                        {"at_ms": 100, "text": "scripted on stderr", "stream": "stderr"}],
              "starts": [{"refuse": "first start refused"}, {}, {"exit_after_ms": 300, "exit_code": 3}]}
    path = write(kit.file("multi-script.json"), script)
    cfg = write(kit.file("multi.json"), configs.without_tun(doc))
    r, ms = timed_run([XRAY, "run", "-c", cfg], env_for(path), ns=kit.client)
    check(refused(r) and "first start refused" in r.stdout, "start 1 takes its override (refused)", r)
    s = Standin(kit, doc, None, name="second")
    s.proc.kill()
    s.proc.wait()
    out = kit.file("second.out")
    clear_sockets(doc)
    p = kit.start(kit.client, [XRAY, "run", "-c", cfg], out=out, env=env_for(path))
    netkit.wait_for_text(out, "started")
    deadline = time.monotonic() + 2
    while not os.path.exists(fifo) and time.monotonic() < deadline:
        time.sleep(0.02)
    with open(fifo, "w") as f:
        f.write("injected line one\nstderr:injected on stderr\n")
    text = netkit.wait_for_text(out, "injected on stderr")
    netkit.wait_for_text(out, "not b.example")
    check("injected line one" in text and "scripted on stderr" in netkit.wait_for_text(out, "scripted on stderr"),
          "start 2 runs; timed and injected lines appear")
    kit.stop(p)
    clear_sockets(doc)
    start = time.monotonic()
    p = kit.start(kit.client, [XRAY, "run", "-c", cfg], out=kit.file("third.out"), env=env_for(path))
    rc = p.wait(timeout=5)
    ms = (time.monotonic() - start) * 1000
    check(rc == 3 and ms >= 300, "start 3: exit_after_ms ends it with exit_code (%d after %.0f ms)" % (rc, ms))

    # A closed output pipe ends the core: the next line it prints meets the closed pipe. The line is
    # injected after the close, so a core that has already printed all its start-up lines by then
    # (a loaded machine) is still tested.
    pipe_fifo = kit.file("pipe-inject.fifo")
    clear_sockets(doc)
    p = subprocess.Popen(["ip", "netns", "exec", kit.client, XRAY, "run", "-c", cfg], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL,
                         env=env_for(write(kit.file("pipe-script.json"), {"inject": pipe_fifo})))
    kit.procs.append(p)
    p.stdout.readline()
    p.stdout.close()
    # Write one line once the core reads its FIFO; a core that has ended already needs none.
    deadline = time.monotonic() + 20
    while p.poll() is None and time.monotonic() < deadline:
        try:
            fd = os.open(pipe_fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # not made yet, or no reader yet
            time.sleep(0.05)
            continue
        try:
            os.write(fd, b"after the close\n")
        except OSError:
            pass
        os.close(fd)
        break
    try:
        rc = p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        rc = None
    check(rc == -13, "output pipe closed: the core ends by SIGPIPE (status %r)" % rc)


# ---------------------------------------------------------------------------------------------
def probe(kit, user, host="203.0.113.10", path="/api/echo", password=configs.PROBE_PASSWORD):
    r = kit.run(kit.client, [sys.executable, os.path.join(HERE, "client.py"), "proxy",
                             os.path.join(sockets_dir(kit), "probe.sock"), user, password, host, "80", path],
                timeout=20)
    return json.loads(r.stdout)


def api_server(kit):
    return "--server=unix://" + os.path.join(sockets_dir(kit), "api.sock")


def api(kit, *args):
    return kit.run(kit.client, [XRAY, "api", "bo", api_server(kit)] + list(args), check=False,
                   env=env_for(), timeout=15)


def group_socks_api(kit):
    _, node_log = kit.node("203.0.113.5", configs.UUID)
    _, relay_log = kit.node("203.0.113.9", configs.UUID, name="relay.example")
    kit.http_target(["203.0.113.10"])
    doc = configs.without_tun(configs.tunnel(sockets_dir(kit), "203.0.113.5", rungs=4, relay=("203.0.113.9", 443)))
    s = Standin(kit, doc, {"dial_timeout_ms": 1000,
                           "outbounds": {"rung-2": "refuse", "rung-3": "silent"}})
    s.wait("started")

    r = probe(kit, "probe-0")
    out = s.output()
    check(r["ok"] and "PELBUX-ECHO-1" in r.get("reply", ""), "probe-0 reaches the echo target", r)
    check("[probe-in >> rung-0]" in out and "dialing TCP to tcp:203.0.113.5:443" in out and
          "tunneling request to tcp:203.0.113.10:80 via 203.0.113.5:443" in out, "probe-0 leaves by rung-0 with its dial lines", out)
    check("accepted 203.0.113.10:80" in open(node_log).read(), "the node carried it")

    r = probe(kit, "probe-1")
    out = s.output()
    check(r["ok"], "probe-1 reaches the target through the relay chain", r)
    check("[probe-in >> rung-1]" in out and "dialing TCP to tcp:203.0.113.9:443" in out and
          "tunneling request to tcp:203.0.113.5:443 via 203.0.113.9:443" in out,
          "probe-1 is routed to rung-1, dialled through relay-0", out)
    check("accepted 203.0.113.5:443" in open(relay_log).read(), "the relay carried the hop to the node")

    before = s.output().count("dialing TCP to tcp:203.0.113.5:443")
    r = probe(kit, "probe-2")
    check(not r["ok"], "probe-2 (scripted refuse) gets no reply", r)
    out = s.output()
    failures = [l for l in out.splitlines() if "failed to process outbound traffic > rung-2" in l]
    check(out.count("dialing TCP to tcp:203.0.113.5:443") - before == 5 and len(failures) == 1 and
          "common/retry: [dial tcp 203.0.113.5:443: connect: connection refused] > common/retry: all retry attempts failed"
          in failures[0], "a refused VLESS dial is tried 5 times, then one failure line in the retry form", out[-3000:])
    start = time.monotonic()
    r = probe(kit, "probe-3")
    ms = (time.monotonic() - start) * 1000
    # Five tries of the dial timeout each come before the one failure line.
    check(not r["ok"] and ms >= 900 and s.wait("dial tcp 203.0.113.5:443: i/o timeout", 15.0),
          "probe-3 (scripted silent) times out after the dial timeout (%.0f ms)" % ms, r)
    r = probe(kit, "probe-1", password="wrong")
    check(r.get("error") == "auth rejected", "a wrong password is rejected", r)

    # Vision off a RAW stream secured by TLS or REALITY: the core announces the request and then
    # refuses it (proxy/vless/outbound/outbound.go, Handler.Process); the node hears nothing of it.
    def vision_over_ws(d):
        o = next(o for o in d["outbounds"] if o["tag"] == "rung-0")
        o["streamSettings"]["network"] = "ws"
    s.kill(15)
    s = Standin(kit, configs.mutated(doc, vision_over_ws), {"dial_timeout_ms": 1000}, name="visionws")
    s.wait("started")
    carried = open(node_log).read().count("accepted 203.0.113.10:80")
    r = probe(kit, "probe-0")
    out = s.output()
    lines = out.splitlines()
    announced = [i for i, l in enumerate(lines) if "tunneling request to tcp:203.0.113.10:80 via 203.0.113.5:443" in l]
    refusals = [i for i, l in enumerate(lines) if "failed to process outbound traffic > rung-0: "
                "proxy/vless/outbound: XTLS only supports TLS and REALITY directly for now." in l]
    check(not r["ok"] and len(announced) == 1 and len(refusals) == 1 and announced[0] < refusals[0],
          "Vision over ws: the request is announced, then refused in the core's words", out[-2000:])
    check(open(node_log).read().count("accepted 203.0.113.10:80") == carried, "the node carried nothing of it")
    r = probe(kit, "probe-1")
    check(r["ok"], "Vision over RAW with TLS still carries (rung-1)", r)
    s.kill(15)
    s = Standin(kit, doc, {"dial_timeout_ms": 1000}, name="afterws")
    s.wait("started")

    # Balancer overrides through the API.
    rc = api(kit, "-t", "2", "-b", "bal-main", "rung-1")
    check(rc.returncode == 0, "api bo bal-main rung-1: exit 0", rc)
    probe(kit, "probe")
    check("[probe-in >> rung-1] by rule #14 balancer bal-main" in s.output(), "bal-main now selects rung-1", s.output()[-2000:])
    rc = api(kit, "-t", "2", "-b", "bal-main", "-r")
    check(rc.returncode == 0, "api bo -r: exit 0", rc)
    before = s.output().count("[probe-in >> rung-0] by rule #14 balancer bal-main")
    probe(kit, "probe")
    check(s.output().count("[probe-in >> rung-0] by rule #14 balancer bal-main") == before + 1,
          "after -r bal-main selects its own rung-0 again")
    rc = api(kit, "-t", "2", "-b", "bal-none", "rung-1")
    check(rc.returncode == 1 and "bal-none not found" in rc.stderr, "api bo, unknown balancer: exit 1 with a message", rc)
    # Only an unknown balancer fails: an override to a tag that names no outbound succeeds.
    rc = api(kit, "-t", "2", "-b", "bal-main", "rung-9")
    check(rc.returncode == 0, "api bo to an outbound that does not exist: exit 0", rc)
    rc = api(kit, "-t", "2", "-b", "bal-main", "-r")
    rc = kit.run(kit.client, [XRAY, "api", "bo", "--server=unix://" + kit.file("none.sock"), "-t", "2", "-b",
                              "bal-main", "rung-1"], check=False, env=env_for())
    check(rc.returncode == 1 and "no such file or directory" in rc.stderr, "api bo without a server: exit 1", rc)
    s.kill(15)

    api_record = kit.file("api-record.jsonl")
    s = Standin(kit, doc, {"api_fail": ["bal-voice"], "api_record": api_record}, name="apifail")
    s.wait("started")
    rc = kit.run(kit.client, [XRAY, "api", "bo", api_server(kit), "-t", "2", "-b", "bal-voice",
                              "voice-rung-1"], check=False, env=env_for(s.script), timeout=15)
    check(rc.returncode == 1 and "bal-voice" in rc.stderr, "scripted failing balancer: exit 1", rc)
    rc = kit.run(kit.client, [XRAY, "api", "bo", api_server(kit), "-t", "2", "-b", "bal-main", "-r"],
                 check=False, env=env_for(s.script), timeout=15, cwd="/")
    check(rc.returncode == 0, "other balancers still switch")
    s.kill(15)
    # A restart (each start rewrites `record`) keeps the lines already appended.
    s = Standin(kit, doc, {"api_record": api_record}, name="apirecord2")
    s.wait("started")
    rc = kit.run(kit.client, [XRAY, "api", "bo", api_server(kit), "-t", "2", "-b", "bal-main", "rung-1"],
                 check=False, env=env_for(s.script), timeout=15, cwd="/")
    s.kill(15)
    lines = [json.loads(l) for l in open(api_record).read().splitlines()]
    check([l["api"][1:] for l in lines] == [
        ["api", "bo", api_server(kit), "-t", "2", "-b", "bal-voice", "voice-rung-1"],
        ["api", "bo", api_server(kit), "-t", "2", "-b", "bal-main", "-r"],
        ["api", "bo", api_server(kit), "-t", "2", "-b", "bal-main", "rung-1"]] and
          all(l["api"][0] == XRAY for l in lines) and lines[1]["cwd"] == "/" and lines[2]["cwd"] == "/",
          "api_record: one line per call with argv and cwd, across restarts, failures included", lines)
    s = Standin(kit, doc, {"api_silent": True}, name="apisilent")
    s.wait("started")
    start = time.monotonic()
    rc = api(kit, "-t", "1", "-b", "bal-main", "rung-1")
    ms = (time.monotonic() - start) * 1000
    check(rc.returncode == 1 and "deadline" in rc.stderr and ms < 5000, "silent API: exit 1 after -t (%.0f ms)" % ms, rc)
    s.kill(15)

    # An XHTTP hop announces its dial in the core's XHTTP line; a certificate the TLS check
    # refuses comes back in the core's bracketed retry form, after five tries.
    def xhttp(d):
        o = next(o for o in d["outbounds"] if o["tag"] == "rung-0")
        o["streamSettings"].update(network="xhttp", xhttpSettings={"host": "x.example", "path": "/p", "mode": "auto",
                                                                   "xPaddingBytes": "100-1000"})
        o["settings"]["vnext"][0]["users"][0]["flow"] = ""
    s = Standin(kit, configs.mutated(doc, xhttp), {"outbounds": {"rung-2": "cert:a.example"}}, name="xhttp")
    s.wait("started")
    r = probe(kit, "probe-0")
    out = s.output()
    check(r["ok"] and "transport/internet/splithttp: XHTTP is dialing to tcp:203.0.113.5:443, mode packet-up, HTTP version 2, "
          "host x.example" in out and "tunneling request to tcp:203.0.113.10:80 via 203.0.113.5:443" in out,
          "an XHTTP hop prints the XHTTP dial line", out[-2000:])
    r = probe(kit, "probe-2")
    fail = [l for l in s.output().splitlines() if "failed to process outbound traffic > rung-2" in l]
    check(not r["ok"] and len(fail) == 1 and "common/retry: [tls: failed to verify certificate: x509: certificate is valid "
          "for a.example, not " in fail[0] and fail[0].endswith("] > common/retry: all retry attempts failed"),
          "a refused certificate in the core's bracketed form", fail or s.output()[-2000:])
    s.kill(15)

    # The lines the real core prints per request and per try. rung-0's handshake is reset;
    # rung-1's relay refuses; rung-2 is XHTTP to a refusing node; rung-3 names a host that does
    # not resolve.
    def per_try(d):
        o = next(o for o in d["outbounds"] if o["tag"] == "rung-2")
        o["streamSettings"].update(network="xhttp", xhttpSettings={"host": "x.example", "path": "/p", "mode": "auto"})
        o["settings"]["vnext"][0]["users"][0]["flow"] = ""
        # An empty label: the system resolver gives up without asking a server.
        next(o for o in d["outbounds"] if o["tag"] == "rung-3")["settings"]["vnext"][0]["address"] = "nowhere..invalid"
    s = Standin(kit, configs.mutated(doc, per_try),
                {"dial_timeout_ms": 1000, "outbounds": {"rung-0": "reset", "relay-0": "refuse", "rung-2": "refuse"}},
                name="pertry")
    s.wait("started")

    def request_lines(marker):
        """The lines of the one request whose line holds marker, by its id."""
        lines = s.output().splitlines()
        first = next((l for l in lines if marker in l), "")
        sid = re.search(r"\] (\[\d+\]) ", first)
        return [l for l in lines if sid and (" " + sid.group(1) + " ") in l]

    r = probe(kit, "probe-0")
    mine = request_lines("[probe-in >> rung-0]")
    fail = [l for l in mine if "failed to process outbound traffic > rung-0" in l]
    check(not r["ok"] and any("app/dispatcher: taking detour [rung-0] for [tcp:203.0.113.10:80]" in l for l in mine),
          "the dispatcher's detour line names the outbound and the destination", mine)
    check(len(fail) == 1 and re.search(r"common/retry: \[read tcp [0-9.]+:\d+->203\.0\.113\.5:443: read: connection "
                                       r"reset by peer\] > common/retry: all retry attempts failed$", fail[0]) and
          "dial tcp" not in fail[0] and sum("dialing TCP to tcp:203.0.113.5:443" in l for l in mine) == 5,
          "a reset handshake: five tries, then the read's own words without 'dial tcp'", mine)

    r = probe(kit, "probe-1")
    # 25 tries with their pauses outlast the client's wait: the node's own line ends the request.
    s.wait("failed to process outbound traffic > rung-1", 30.0)
    mine = request_lines("[probe-in >> rung-1]")
    relay_fail = [l for l in mine if "app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
                  "proxy/vless/outbound: failed to find an available destination > common/retry: [dial tcp "
                  "203.0.113.9:443: connect: connection refused] > common/retry: all retry attempts failed" in l]
    node_fail = [l for l in mine if "failed to process outbound traffic > rung-1" in l]
    check(not r["ok"] and sum("dialing TCP to tcp:203.0.113.9:443" in l for l in mine) == 25 and len(relay_fail) == 5
          and len(node_fail) == 1 and "closed pipe" in node_fail[0],
          "a refusing relay: 25 relay dials and 5 relay failures, one per node try, and the node's line, all one id",
          mine)

    r = probe(kit, "probe-2")
    mine = request_lines("[probe-in >> rung-2]")
    at = [i for i, l in enumerate(mine) if re.search(r"transport/internet/splithttp: failed to GET https://x\.example/\S+ > "
                                                      r"Get \"https://x\.example/\S+\": dial tcp 203\.0\.113\.5:443: "
                                                      r"connect: connection refused$", l)]
    tunnel = [i for i, l in enumerate(mine) if "proxy/vless/outbound: tunneling request to tcp:203.0.113.10:80 via "
              "203.0.113.5:443" in l]
    check(not r["ok"] and len(at) == 1 and len(tunnel) == 1 and at[0] < tunnel[0] and
          sum("XHTTP is dialing to tcp:203.0.113.5:443" in l for l in mine) == 1,
          "XHTTP: one dial, the failed GET of packet-up's download, then still the request line", mine)

    r = probe(kit, "probe-3")
    s.wait("failed to process outbound traffic > rung-3", 30.0)
    lookups = [l for l in s.output().splitlines() if "failed to lookup ip for domain nowhere..invalid at server " in l]
    servers = [re.search(r" at server (\S+) in serial query mode > (context deadline exceeded|app/dns: record not found)$",
                         l) for l in lookups]
    check(not r["ok"] and len(lookups) >= 4 and all(servers) and
          [m.group(1) for m in servers[:4]] == ["UDP:77.88.8.8:53", "UDP:77.88.8.1:53", "UDP:8.8.8.8:53", "UDP:1.1.1.1:53"]
          and all("] [" not in l for l in lookups),
          "a name that does not resolve: one line per server that does not skip the fallback, without a request id",
          lookups[:8] or s.output()[-2000:])
    s.kill(15)

    # Phone mode: the SOCKS outbound through the phone (microsocks with a login) on the LAN.
    kit.start(None, [netkit.NetKit.path("phone.sh"), kit.internet, "192.168.150.1", "1080", "ph", "secret"])
    netkit.wait_listening(kit, kit.internet, "192.168.150.1", 1080)
    s = Standin(kit, configs.without_tun(configs.phone(sockets_dir(kit), "192.168.150.1", 1080, "ph", "secret")), {}, name="phone")
    s.wait("started")
    r = probe(kit, "probe")
    check(r["ok"] and "PELBUX-ECHO-1" in r.get("reply", "") and "[probe-in >> phone]" in s.output() and
          "dialing TCP to tcp:192.168.150.1:1080" in s.output(),
          "phone mode: the probe account leaves through the phone's SOCKS5 proxy", (r, s.output()[-1500:]))
    check("tunneling request to" not in s.output(), "the SOCKS outbound prints no tunnelled-request line",
          s.output()[-1500:])
    check("app/dispatcher: taking detour [phone] for [tcp:203.0.113.10:80]" in s.output(),
          "phone mode: the dispatcher's detour line to the phone stands for the request", s.output()[-1500:])
    s.kill(15)


# ---------------------------------------------------------------------------------------------
def group_tun_tcp(kit):
    _, node_log = kit.node("203.0.113.5", configs.UUID)
    _, http_log = kit.http_target(["203.0.113.10"])
    doc = configs.tunnel(sockets_dir(kit), "203.0.113.5", uplink=(kit.uplink, "192.168.150.2"))
    s = Standin(kit, doc, {})
    s.wait(" up\n")
    # The routes the client installs around the device.
    for cmd in (["ip", "addr", "add", "198.18.0.1/30", "dev", "pelbux0"],
                ["ip", "route", "add", "203.0.113.5/32", "via", "192.168.150.1", "dev", kit.uplink],
                ["ip", "route", "add", "default", "via", "192.168.150.1", "dev", kit.uplink, "table", "100"],
                ["ip", "rule", "add", "fwmark", "255", "lookup", "100", "prio", "100"],
                ["ip", "route", "add", "0.0.0.0/1", "dev", "pelbux0"],
                ["ip", "route", "add", "128.0.0.0/1", "dev", "pelbux0"]):
        kit.run(kit.client, cmd)

    def http(url, rng="", host=""):
        r = kit.run(kit.client, [sys.executable, os.path.join(HERE, "client.py"), "http", url, rng, host], timeout=20)
        return json.loads(r.stdout)

    r = http("http://203.0.113.10/api/echo")
    check(r["ok"] and "PELBUX-ECHO-1" in r["head"], "TCP through the device reaches the echo target", r)
    check("[tun-in >> rung-0]" in s.output() and "accepted 203.0.113.10:80" in open(node_log).read(),
          "it was routed by bal-main to rung-0 and carried by the node", s.output()[-1500:])
    r = http("http://203.0.113.10/big/300000", "bytes=1000-1999")
    check(r["ok"] and r["status"] == 206 and r["length"] == 1000 and r["first"] == [232, 233, 234, 235],
          "a Range request through the device", r)
    def counters():
        return [int(kit.run(kit.client, ["cat", "/sys/class/net/pelbux0/statistics/" + k]).stdout) for k in ("rx_bytes", "tx_bytes")]
    rx0, tx0 = counters()
    r = http("http://203.0.113.10/big/3000000")
    check(r["ok"] and r["length"] == 3000000, "a 3 MB download through the device", r)
    # The device counts what the core hands the applications as received and what they send as
    # sent; the download is all on the received side (the upload is a request and its ACKs).
    rx1, tx1 = counters()
    check(rx1 - rx0 >= 3000000 and tx1 - tx0 < (rx1 - rx0) // 10,
          "the device's counters: download as received bytes, not both ways (rx +%d, tx +%d)" % (rx1 - rx0, tx1 - tx0))
    r = http("http://203.0.113.10/", "", "www.msftconnecttest.com")
    check(r["ok"] and "[tun-in >> direct]" in s.output() and "(sniffed www.msftconnecttest.com)" in s.output(),
          "a sniffed bypass name leaves directly (marked, on the uplink)", s.output()[-1500:])
    check("from 192.168.150.2" in open(http_log).read(), "the direct connection came from the uplink address")
    check("app/dispatcher: sniffed domain: www.msftconnecttest.com" in s.output(), "the sniffed name has its own line",
          s.output()[-1500:])
    # Sniffing that only routes leaves the destination the address: the request line names it.
    r = http("http://203.0.113.10/api/echo", "", "video.example")
    out = s.output()
    check(r["ok"] and "sniffed domain: video.example" in out and
          "tunneling request to tcp:203.0.113.10:80 via 203.0.113.5:443" in out and
          "tunneling request to tcp:video.example" not in out,
          "routeOnly: sniffed name in its own line, the address in the request line", out[-1500:])
    p = kit.run(kit.client, ["ping", "-c", "1", "-W", "2", "203.0.113.77"], check=False)
    check(p.returncode == 0, "ICMP echo through the device is answered", p.stdout + p.stderr)


def main():
    global XRAY
    # A test run that is stopped still removes its namespaces and ends its processes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("--xray", required=True)
    ap.add_argument("group", choices=["cli", "lifecycle", "socks_api", "tun_tcp"])
    a = ap.parse_args()
    XRAY = os.path.abspath(a.xray)
    if a.group == "cli":
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            group_cli(tmp)
    else:
        kit = netkit.NetKit.create("sk")
        try:
            kit.up()
            {"lifecycle": group_lifecycle, "socks_api": group_socks_api, "tun_tcp": group_tun_tcp}[a.group](kit)
        finally:
            kit.close()
    print("%d failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
