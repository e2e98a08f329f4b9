"""pelbux-driver with the real engine inside the test's client namespace.

The driver runs as `ip netns exec NS unshare -m --propagation private sh -c '...'`, so that its
/etc/resolv.conf and /etc/hosts are the test's own files (bind mounts, rewritten in place) and
the host's /etc is never touched. Its root-only run directory (/run/pelbux: the configuration
file, the engine lock) and state directory (/var/lib/pelbux: the resolver copy) are bind mounts
of the test's own directories, so parallel runs share no file and no lock; its temporary
directory and settings live in the test's directory too; the stand-in core records how it was
started into a file of the test.
"""
import json
import os
import queue
import subprocess
import sys
import threading
import time

RESOLV_BEFORE = b"# test resolver\nnameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
TUNNEL_RESOLV = b"nameserver 77.88.8.8\nnameserver 77.88.8.1\nnameserver 8.8.8.8\nnameserver 1.1.1.1\n"
HOSTS = b"127.0.0.1 localhost\n"


class Files:
    """The test's own files for one client namespace."""

    def __init__(self, kit):
        self.kit = kit
        self.resolv = kit.file("resolv.conf")
        self.hosts = kit.file("hosts")
        self.tmp = kit.file("tmp")
        self.run = kit.file("run")
        self.state = kit.file("state")
        self.backup = os.path.join(self.state, "resolv.conf.saved")
        self.config_home = kit.file("config")
        self.script = kit.file("standin.json")
        self.record = kit.file("core-start.json")
        self.resolvectl_log = kit.file("resolvectl.log")
        self.resolvectl_fail = kit.file("resolvectl.fail")
        with open(self.resolv, "wb") as f:
            f.write(RESOLV_BEFORE)
        with open(self.hosts, "wb") as f:
            f.write(HOSTS)
        for d in (self.tmp, self.run, self.state):
            os.makedirs(d, mode=0o700, exist_ok=True)
            os.chmod(d, 0o700)
        os.makedirs(self.config_home, exist_ok=True)
        self.set_script({})

    def set_script(self, doc):
        doc = dict(doc)
        doc.setdefault("record", self.record)
        with open(self.script, "w") as f:
            json.dump(doc, f)

    @property
    def config_path(self):
        return os.path.join(self.run, "pelbux-xray-tun.json")

    # The same file as the client and its core name it, inside the client's mount namespace.
    CONFIG_INSIDE = "/run/pelbux/pelbux-xray-tun.json"

    @property
    def tmp_config_path(self):
        """Where the configuration file used to go: it must never appear there."""
        return os.path.join(self.tmp, "pelbux-xray-tun.json")

    def read_resolv(self):
        with open(self.resolv, "rb") as f:
            return f.read()

    def core_start(self):
        with open(self.record) as f:
            return json.load(f)


class Driver:
    """One running pelbux-driver; answers and events are read by a thread."""

    def __init__(self, kit, files, driver, exec_path=None, as_user=None, hide=None, env=None,
                 config_home=None, mounts=None, wrap=None):
        self.kit = kit
        self.files = files
        # The mount points are made once on the host, root-only as the client makes them.
        prelude = ("mount --bind %s /etc/resolv.conf && mount --bind %s /etc/hosts"
                   " && mkdir -p -m 0700 /run/pelbux /var/lib/pelbux"
                   " && mount --bind %s /run/pelbux && mount --bind %s /var/lib/pelbux") % (
            files.resolv, files.hosts, files.run, files.state)
        for d in hide or []:
            # Hides a directory from the client only: its mount namespace is private.
            prelude += " && mount -t tmpfs none %s" % d
        for source, target in mounts or []:
            # Shows the client alone another file or directory in a place of the machine's.
            prelude += " && mount --bind %s %s" % (source, target)
        argv = [driver, "--no-tray", "--config-home", config_home or files.config_home]
        if as_user is not None:
            argv = ["setpriv", "--reuid=%d" % as_user, "--regid=%d" % as_user, "--clear-groups"] + argv
        # A command the driver runs under (limits applied to it, as a service manager would).
        argv = list(wrap or []) + argv
        cmd = ["ip", "netns", "exec", kit.client, "unshare", "-m", "--propagation", "private",
               "sh", "-c", prelude + ' && exec "$@"', "sh"] + argv
        full_env = dict(os.environ)
        for k in list(full_env):
            if k.startswith(("NK_", "XRAY_STANDIN_", "PELBUX_")):
                del full_env[k]
        full_env.update({
            "TMPDIR": files.tmp,
            "XRAY_STANDIN_SCRIPT": files.script,
        })
        if exec_path:
            full_env["PELBUX_EXEC_PATH"] = exec_path
        full_env.update(env or {})
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self.lines = []
        self.arrived = []  # monotonic arrival time of each line
        self.cv = threading.Condition()
        self.next_id = 1
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = json.loads(raw.decode("utf-8"))
            when = time.monotonic()
            with self.cv:
                self.lines.append(line)
                self.arrived.append(when)
                self.cv.notify_all()
        with self.cv:
            self.lines.append({"eof": True})
            self.cv.notify_all()

    def _read_err(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode("utf-8", "replace"))

    def send(self, obj):
        """An input line that gets no answer (window events, tray items)."""
        self.proc.stdin.write((json.dumps(obj, ensure_ascii=False) + "\n").encode())
        self.proc.stdin.flush()

    def call(self, cmd, args=None, timeout=40):
        """Sends one command and waits for its answer: (ok, value-or-error, seconds)."""
        call_id = self.next_id
        self.next_id += 1
        line = {"id": call_id, "cmd": cmd}
        if args is not None:
            line["args"] = args
        start = time.monotonic()
        self.last_sent = start
        self.proc.stdin.write((json.dumps(line, ensure_ascii=False) + "\n").encode())
        self.proc.stdin.flush()
        deadline = start + timeout
        with self.cv:
            while True:
                for l in self.lines:
                    if l.get("id") == call_id and "ok" in l:
                        took = time.monotonic() - start
                        return l["ok"], (l["value"] if l["ok"] else l["error"]), took
                    if l.get("eof"):
                        raise AssertionError("driver ended before answering %s: %s" % (cmd, self.dump()))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no answer to %s within %ss: %s" % (cmd, timeout, self.dump()))
                self.cv.wait(left)

    def stage_times(self, since):
        """{stage: seconds after `since`} for the vpn-stage events that arrived after it."""
        with self.cv:
            return {l["payload"].get("stage"): t - since for l, t in zip(self.lines, self.arrived)
                    if l.get("event") == "vpn-stage" and t >= since}

    def events(self, name):
        with self.cv:
            return [l["payload"] for l in self.lines if l.get("event") == name]

    def logs(self):
        ok, value, _ = self.call("get_vpn_logs")
        assert ok, value
        return value

    def dump(self):
        with self.cv:
            text = "\n".join(json.dumps(l, ensure_ascii=False) for l in self.lines[-60:])
        return text + "\n--- stderr ---\n" + "".join(self.stderr[-40:])

    def close(self, timeout=20):
        """Ends the input and waits for the driver to exit."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, 9)
        self.proc.wait()


def connect_errno_as_nobody(kit, path):
    """Connects to the Unix socket at path as uid 65534 in the client namespace; the error number
    that stopped it as text, or "connected"."""
    r = kit.run(kit.client, ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
                             "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ntry:\n"
                             " s.connect(sys.argv[1]);print('connected')\n"
                             "except OSError as e:\n print(e.errno)", path], check=False)
    return r.stdout.strip()


def snapshot(kit, files):
    """What a session may change in the client namespace, as text."""
    out = {}
    for name, argv in (("addr", ["ip", "-4", "addr"]), ("links", ["ip", "-o", "link", "show"]),
                       ("routes", ["ip", "route", "show", "table", "main"]),
                       ("table100", ["ip", "route", "show", "table", "100"]),
                       ("rules", ["ip", "rule", "show"]),
                       ("routes6", ["ip", "-6", "route", "show"])):
        r = kit.run(kit.client, argv, check=False)
        # A table that was never made "does not exist"; once emptied it prints nothing. Both
        # mean the same here.
        out[name] = r.stdout if r.returncode == 0 else ""
    # The firewall as a whole: a session adds its one table and takes it away again.
    r = kit.run(kit.client, ["nft", "list", "ruleset"], check=False)
    out["nft"] = r.stdout if r.returncode == 0 else ""
    out["resolv"] = files.read_resolv()
    return out


PORT_RULE = ('oifname "pelbux0" ip saddr 198.18.0.1 meta l4proto tcp snat to 198.18.0.1 '
             'fully-random')


def port_table(kit):
    """The engine's NAT table as nft lists it; empty when it is not there."""
    r = kit.run(kit.client, ["nft", "list", "table", "ip", "pelbux_ports"], check=False)
    return r.stdout if r.returncode == 0 else ""


def differences(before, after):
    return {k: (before[k], after[k]) for k in before if before[k] != after[k]}
