"""The network test kit for Python tests: namespaces from topology.sh, processes started in
them and ended by their own ids, and the skip rule of the netns label.

    kit = NetKit.create()          # skips (exit 77) without root, /dev/net/tun or ip
    try:
        kit.up()                   # <prefix>-c (client) and <prefix>-i (internet)
        p = kit.start(kit.internet, ["python3", kit.path("http_target.py"), "--listen", "203.0.113.10"])
        ...
    finally:
        kit.close()                # ends what it started, removes its namespaces and files
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
FAILURES = []


def check(cond, what, detail="", limit=4000):
    """One named check: prints "ok" or "FAIL" (with at most `limit` characters of the detail)
    and remembers a failure."""
    print(("ok   " if cond else "FAIL ") + what +
          ("" if cond or not detail else "\n     " + str(detail)[:limit]))
    if not cond:
        FAILURES.append(what)
    return cond


def run_checks(tag, body, middle=False):
    """Runs body(kit) in a kit of its own (prefix tag + pid; with `middle`, a router namespace
    between the client and the internet), removes the kit, then ends the process: exit 1 when a
    check failed."""
    kit = NetKit.create(tag, middle)
    try:
        kit.up()
        body(kit)
    finally:
        kit.close()
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        sys.exit(1)
    print("all checks passed")


_READABLE = []


def readable_copy(path):
    """A copy of the file at path that every user can read (and run, when path can be run), in a
    0755 directory of its own removed when the test ends. What a test runs as another user must
    not depend on where the tree lies: a clone in a directory only root may enter (root's 0700
    home) holds nothing another user can open."""
    import atexit
    if not _READABLE:
        base = tempfile.mkdtemp(prefix="pelbux-readable-")
        os.chmod(base, 0o755)
        _READABLE.append(base)
        atexit.register(shutil.rmtree, base, True)
    d = os.path.join(_READABLE[0], str(len(_READABLE)))
    _READABLE.append(d)
    os.mkdir(d)
    os.chmod(d, 0o755)
    dest = os.path.join(d, os.path.basename(path))
    shutil.copyfile(path, dest)
    os.chmod(dest, 0o755 if os.access(path, os.X_OK) else 0o644)
    return dest


def skip_unless_able():
    why = None
    if os.geteuid() != 0:
        why = "not root"
    elif not os.path.exists("/dev/net/tun"):
        why = "no /dev/net/tun"
    elif not shutil.which("ip"):
        why = "no ip program"
    if why:
        print("SKIP: network-namespace tests need root, /dev/net/tun and ip (%s)" % why)
        sys.exit(SKIP)


class NetKit:
    def __init__(self, prefix, middle=False):
        self.prefix = prefix
        self.client = prefix + "-c"
        self.internet = prefix + "-i"
        # The router between them (topology.sh up PREFIX middle): its device toward the client
        # and the one toward the internet.
        self.middle = prefix + "-m" if middle else None
        self.toward_client = prefix + "g"
        self.toward_internet = prefix + "x"
        self.uplink = prefix + "u"
        self.dir = tempfile.mkdtemp(prefix="netkit-%s-" % prefix)
        self.procs = []
        self.is_up = False

    @classmethod
    def create(cls, tag="sk", middle=False):
        skip_unless_able()
        return cls("%s%d" % (tag, os.getpid()), middle)

    @staticmethod
    def path(name):
        return os.path.join(HERE, name)

    def up(self):
        subprocess.run([self.path("topology.sh"), "up", self.prefix] + (["middle"] if self.middle else []),
                       check=True)
        self.is_up = True

    def file(self, name):
        return os.path.join(self.dir, name)

    def start(self, ns, argv, out=None, env=None, append=False):
        """Starts argv inside namespace ns (None: here); its output goes to the file out (after
        what it holds with `append`)."""
        cmd = (["ip", "netns", "exec", ns] if ns else []) + list(argv)
        out_f = open(out or os.devnull, "ab" if append else "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        p = subprocess.Popen(cmd, stdout=out_f, stderr=subprocess.STDOUT, env=full_env, stdin=subprocess.DEVNULL)
        out_f.close()
        self.procs.append(p)
        return p

    def run(self, ns, argv, check=True, timeout=30, env=None, cwd=None, input=None):
        cmd = (["ip", "netns", "exec", ns] if ns else []) + list(argv)
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.run(cmd, check=check, timeout=timeout, capture_output=True, text=True, env=full_env,
                              cwd=cwd, input=input)

    def stop(self, p, sig=15):
        if p.poll() is None:
            try:
                os.kill(p.pid, sig)
            except ProcessLookupError:
                pass
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, 9)
            p.wait()

    def cert(self, name):
        subprocess.run([self.path("make_cert.sh"), self.dir, name], check=True)
        return self.file(name + ".crt"), self.file(name + ".key")

    def node(self, address, uuid, port=443, name="node.example", resolve=None):
        """A fake node in the internet namespace; returns (process, log file). resolve: {name:
        address} of the node's own resolver for the targets it is asked to reach."""
        crt, key = self.cert(name)
        log = self.file("node-%s-%d.log" % (address, port))
        argv = [sys.executable, self.path("fake_node.py"), "--listen", address, "--port", str(port),
                "--uuid", uuid, "--cert", crt, "--key", key]
        for host, addr in sorted((resolve or {}).items()):
            argv += ["--resolve", "%s=%s" % (host, addr)]
        p = self.start(self.internet, argv, out=log)
        wait_for_text(log, "ready")
        return p, log

    def http_target(self, addresses, port=80, marker="PELBUX-ECHO-1", sizes=None):
        """sizes: {path: bytes} answered as files of that size (see http_target.py)."""
        log = self.file("http-%d.log" % port)
        argv = [sys.executable, self.path("http_target.py"), "--port", str(port), "--marker", marker]
        for a in addresses:
            argv += ["--listen", a]
        for path, size in sorted((sizes or {}).items()):
            argv += ["--size", "%s=%d" % (path, size)]
        p = self.start(self.internet, argv, out=log)
        wait_for_text(log, "http ready")
        return p, log

    def close(self):
        for p in reversed(self.procs):
            self.stop(p)
        if self.is_up:
            subprocess.run([self.path("topology.sh"), "down", self.prefix], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def poll(pred, timeout, step=0.2):
    """Asks pred until it answers something true or timeout seconds have passed; returns its
    last answer (falsy when time ran out)."""
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got or time.monotonic() >= deadline:
            return got
        time.sleep(step)


def wait_for_text(path, text, timeout=5.0):
    """Waits until the file holds text; returns the file's content."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path, errors="replace") as f:
                content = f.read()
        except FileNotFoundError:
            content = ""
        if text in content:
            return content
        if time.monotonic() > deadline:
            raise AssertionError("%r did not appear in %s; it holds:\n%s" % (text, path, content))
        time.sleep(0.02)


def wait_listening(kit, ns, address, port, timeout=5.0):
    """Waits until something listens on address:port inside namespace ns."""
    deadline = time.monotonic() + timeout
    while True:
        r = kit.run(ns, ["ss", "-Hltn", "src", "%s:%d" % (address, port)], check=False)
        if r.stdout.strip():
            return
        if time.monotonic() > deadline:
            raise AssertionError("nothing listens on %s:%d in %s" % (address, port, ns))
        time.sleep(0.05)
