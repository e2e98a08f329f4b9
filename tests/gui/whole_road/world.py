"""The whole product on the test kit: the real window of a test build, the real engine, the
stand-in core (or the real one) and the page's mock of the service, all inside namespaces of the
run's own.

    road = Road(build="build-e2e", work=DIR)   # skips (77) without root, /dev/net/tun, ip
    road = Road(..., real_core="build/xray-core/bin")   # the real core against a real node
    try:
        road.up()                              # namespaces, fake node, targets, mock
        road.start_window(...)                 # Xvfb + D-Bus + the product
        ...
    finally:
        road.close()                           # ends what it started, removes it all

The product is copied into a scratch layout as an installation would lay it out:
ROOT/bin/pelbux and the stand-in as ROOT/lib/pelbux/bin/xray with its geoip.dat, which is
where the product looks for its core (it never searches a build tree and hands no test
settings to the core). With `real_core` (a directory holding the built core `xray` and its
`geoip.dat`) the real core goes beside ROOT/bin/pelbux instead, as `dev.sh run` places it beside
build/pelbux (the product's second place), and the node is a real Xray server
(tests/netkit/real_node.py: VLESS over REALITY on the node's 443) whose public key and short id
the mock's server record carries. It runs as root in the kit's client namespace with a mount namespace of
its own: /etc/resolv.conf and /etc/hosts are the run's files, /run/pelbux and /var/lib/pelbux
its directories, and /usr/local/sbin (first on the product's fixed search path) holds only a
resolvectl that is "not there", so the resolver goes through the file and no resolver daemon
of the machine is ever asked. The run's process enters the client namespace itself (setns) to
reach the mock and WebKit's WebDriver on the namespace's loopback.
"""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "netkit"))
sys.path.insert(0, os.path.join(ROOT, "tests", "netns", "engine"))
import netkit  # noqa: E402
import real_node  # noqa: E402
from client import Files, snapshot  # noqa: E402

# The mock's two ports, as the e2e preset compiles them into the page and the shell's policy.
MOCK_PORTS = (47101, 47102)
WEBDRIVER_PORT = 4444
# The desktop user the window runs as: a passwd entry of the product's mount namespace, a member
# of the engine's group there.
USER_UID = 64124
ENGINE_SOCKET = "/run/pelbux-engine/engine.sock"
# The password of the user's login keyring in the run's own home (made fresh by each run).
KEYRING_PASSWORD = "pelbux-test-keyring"
NODE = "203.0.113.7"
TARGET = "203.0.113.15"
UUID = "11111111-2222-3333-4444-555555555555"
CLONE_NEWNET = 0x40000000

# What the mock serves: one server on the kit's fake node, the key the node knows, and a
# connect configuration without relays (the node is reached directly).
MOCK_STATE = {
    "servers": [{
        "id": "e2e", "name": "nl-e2e", "host": NODE, "domain": None, "xray_port": 443,
        "reality_public_key": "pk-e2e", "reality_server_name": "node.example",
        "reality_short_id": "ab", "reality_fingerprint": "chrome",
        "transports": [{"security": "reality"}], "active_users": 1, "active_devices": 1,
    }],
    "keys": [{"id": "k1", "vless_key": UUID}],
    "connectConfig": {"relayServers": [], "nodeIps": []},
}


def skip(why):
    print("SKIP: the whole-road test needs " + why)
    sys.exit(netkit.SKIP)


def enter_netns(name):
    """Moves this (single-threaded) process into network namespace `name`."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + name)
    finally:
        os.close(fd)


def http(method, url, body=None, timeout=30):
    """(status, decoded JSON or text) of one request."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            status, raw = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    text = raw.decode("utf-8", "replace")
    try:
        return status, json.loads(text) if text else None
    except ValueError:
        return status, text


def wait_until(fn, what, timeout, step=0.2):
    """Polls fn until it answers something true; fails naming `what` at the deadline."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = fn()
        except Exception as e:  # noqa: BLE001 - shown when the deadline passes
            last = e
        if last and not isinstance(last, Exception):
            return last
        if time.monotonic() > deadline:
            raise AssertionError("%s (within %d s); last: %r" % (what, timeout, last))
        time.sleep(step)


# The volume probe's files on its two mirrors, larger than the size it needs to judge a path.
VOLUME_FILES = {"/debian/dists/stable/Release": 262144, "/ubuntu/dists/noble/Release": 262144}
PROBE_SETTINGS = ("PELBUX_API_HOST", "PELBUX_CHECK_HOST_A", "PELBUX_CHECK_HOST_B", "PELBUX_CHECK_HOST_C",
                  "PELBUX_VOLUME_MIRROR_0", "PELBUX_VOLUME_MIRROR_1", "PELBUX_VIDEO_WEB_HOST")


def probe_hosts(build):
    """The host names the engine's probes use, as the build was configured."""
    names = []
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key.split(":")[0] in PROBE_SETTINGS and value:
                names.append(value)
    return sorted(set(names))


def pids_running(program):
    """The processes whose executable is program."""
    pids = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % p) == program:
                    pids.append(int(p))
            except OSError:
                pass
    return pids


class Road:
    def __init__(self, build, work, tag="wr", real_core=None):
        self.build = os.path.realpath(build)
        self.pelbux = os.path.join(self.build, "pelbux")
        self.pelbux_engine = os.path.join(self.build, "pelbux-engine")
        self.standin = os.path.join(self.build, "xray-standin", "bin", "xray")
        self.real_core = real_core and os.path.realpath(real_core)
        for p in (self.pelbux, self.pelbux_engine) + (() if self.real_core else (self.standin,)):
            if not os.access(p, os.X_OK):
                skip("the test build: %s is missing (cmake --preset e2e && cmake --build --preset e2e)" % p)
        if os.geteuid() != 0:
            skip("root (network and mount namespaces of its own)")
        if not os.path.isdir("/usr/local/sbin"):
            skip("/usr/local/sbin, the first place of the product's search path, to hide the machine's resolvectl")
        self.kit = netkit.NetKit.create(tag)
        self.files = Files(self.kit)
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.gui = None
        self.engine = None
        self.approved = []  # the device codes approved through approve()
        self.mock = None
        self.mock_log = self.kit.file("mock.log")
        self.gui_log = self.kit.file("gui.log")
        self.engine_log = self.kit.file("engine.log")

    # -- set-up --------------------------------------------------------------------------------
    def layout(self):
        """The scratch installation: ROOT/bin/pelbux, ROOT/lib/pelbux/bin/{xray,geoip.dat} and
        ROOT/lib/pelbux/webext; with the real core, ROOT/bin/{pelbux,xray,geoip.dat} and no
        lib/pelbux/bin."""
        top = self.kit.file("install")
        bin_dir = os.path.join(top, "bin")
        os.makedirs(bin_dir)
        shutil.copy2(self.pelbux, os.path.join(bin_dir, "pelbux"))
        shutil.copy2(self.pelbux_engine, os.path.join(bin_dir, "pelbux-engine"))
        if self.real_core:
            core_dir = bin_dir
            for name in ("xray", "geoip.dat"):
                shutil.copy2(os.path.join(self.real_core, name), os.path.join(core_dir, name))
        else:
            core_dir = os.path.join(top, "lib", "pelbux", "bin")
            os.makedirs(core_dir)
            shutil.copy2(self.standin, os.path.join(core_dir, "xray"))
            open(os.path.join(core_dir, "geoip.dat"), "wb").close()
        # The web-process extension, where an installed program finds it.
        webext = os.path.join(self.build, "webext")
        if os.path.isdir(webext):
            shutil.copytree(webext, os.path.join(top, "lib", "pelbux", "webext"))
        self.product = os.path.join(bin_dir, "pelbux")
        self.product_engine = os.path.join(bin_dir, "pelbux-engine")
        self.core = os.path.join(core_dir, "xray")
        fakes = self.kit.file("sbin")
        os.makedirs(fakes)
        with open(os.path.join(fakes, "resolvectl"), "w") as f:
            f.write("#!/bin/sh\nexit 127\n")
        # The save dialog (no portal on the private bus): the user "chooses" a file in the home.
        with open(os.path.join(fakes, "zenity"), "w") as f:
            f.write('#!/bin/sh\necho "$HOME/pelbux-export.txt"\n')
        for prog in ("resolvectl", "zenity"):
            os.chmod(os.path.join(fakes, prog), 0o755)
        self.fakes = fakes
        # The user's passwd and group entries, seen only inside the product's mount namespace.
        with open("/etc/passwd") as f:
            passwd = f.read()
        with open("/etc/group") as f:
            groups = [l for l in f.read().splitlines() if not l.startswith("pelbux:")]
        self.user_passwd = self.kit.file("passwd")
        self.user_group = self.kit.file("group")
        with open(self.user_passwd, "w") as f:
            f.write(passwd + "pbxuser:x:%d:%d::%s:/bin/sh\n" % (USER_UID, USER_UID, self.kit.file("home")))
        with open(self.user_group, "w") as f:
            f.write("\n".join(groups) + "\npbxuser:x:%d:\npelbux:x:64998:pbxuser\n" % USER_UID)
        for p in (self.user_passwd, self.user_group):
            os.chmod(p, 0o644)

    def up(self, approve_after=None):
        self.kit.up()
        # A healthy internet for the supervisor's probes: their names resolve (on the client
        # through the hosts file, on the node through its own resolver) to the HTTP target,
        # which also answers on one of the literal probe addresses and serves the volume probe's
        # files at full size. Without it every probe round fails and the engine keeps healing a
        # tunnel that works, which is neither the road a user takes nor an idle product.
        names = probe_hosts(self.build)
        with open(self.files.hosts, "ab") as f:
            f.write("".join("%s %s\n" % (TARGET, n) for n in names).encode())
        mock_state = json.loads(json.dumps(MOCK_STATE))
        if self.real_core:
            self.real = real_node.RealNode(self.kit, os.path.join(self.real_core, "xray"), UUID,
                                           address=NODE, server_name="node.example",
                                           resolve={n: TARGET for n in names})
            self.real.reality(443)
            server = mock_state["servers"][0]
            server["reality_public_key"] = self.real.public_key
            server["reality_short_id"] = self.real.short_id
            # The connect configuration's main server carries no transport list, so its
            # transports take the document's security, "tls" when it names none: a REALITY node
            # needs the document to say so, as the service's own configuration for it does.
            mock_state["connectConfig"]["security"] = "reality"
        else:
            self.node, self.node_log = self.kit.node(NODE, UUID, name="node.example",
                                                     resolve={n: TARGET for n in names})
        self.target, _ = self.kit.http_target([TARGET, "1.1.1.1"], sizes=VOLUME_FILES)
        if self.real_core:
            self.real.start()
            self.node_log = self.real.log
        self.layout()
        state = self.kit.file("mock-state.json")
        with open(state, "w") as f:
            json.dump(mock_state, f)
        enter_netns(self.kit.client)
        argv = ["node", os.path.join(HERE, "mock_service.mjs"), "--ports",
                "%d,%d" % MOCK_PORTS, "--state", state]
        if approve_after is not None:
            argv += ["--approve-after", str(approve_after)]
        self.mock = self.kit.start(None, argv, out=self.mock_log)
        netkit.wait_for_text(self.mock_log, "mock ready", timeout=20)
        self.before = snapshot(self.kit, self.files)

    def env(self):
        home = self.kit.file("home")
        env = {"HOME": home, "XDG_CACHE_HOME": home + "/.cache", "XDG_DATA_HOME": home + "/.local/share",
               "XDG_CONFIG_HOME": home + "/.config", "XDG_RUNTIME_DIR": self.kit.file("xdg-run"),
               "LANGUAGE": "ru", "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1", "TMPDIR": self.files.tmp}
        for d in (home, env["XDG_RUNTIME_DIR"]):
            os.makedirs(d, mode=0o700, exist_ok=True)
            os.chown(d, USER_UID, USER_UID)
        # The user reaches their own directories through the kit's; TMPDIR is shared.
        os.chmod(os.path.dirname(home), 0o755)
        os.chmod(self.files.tmp, 0o1777)
        return env

    def private_mounts(self):
        """sh text that gives the product the run's files (inside `unshare -m`)."""
        f = self.files
        for d in ("/run/pelbux", "/var/lib/pelbux", "/run/pelbux-engine"):
            os.makedirs(d, mode=0o700, exist_ok=True)
        return ("mount --bind %s /etc/resolv.conf && mount --bind %s /etc/hosts"
                " && mount --bind %s /run/pelbux && mount --bind %s /var/lib/pelbux"
                " && mount -t tmpfs -o mode=0755 none /run/pelbux-engine"
                " && mount --bind %s /etc/passwd && mount --bind %s /etc/group"
                " && mount --bind %s /usr/local/sbin") % (f.resolv, f.hosts, f.run, f.state, self.user_passwd,
                                                          self.user_group, self.fakes)

    def start_engine(self):
        """The engine as root in the product's own mount namespace, as `scripts/dev.sh run`
        starts it; the window joins that namespace. Waits for its socket. With a window running,
        a new engine joins the window's namespace instead (the first one's went with it)."""
        if self.gui is not None and self.gui.poll() is None:
            cmd = ["nsenter", "-t", str(self.gui.pid), "-m", "--", self.product_engine]
        else:
            cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   self.private_mounts() + ' && exec "$@"', "sh", self.product_engine]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        out = open(self.engine_log, "ab")
        self.engine = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       env=env, start_new_session=True)
        out.close()
        sock = "/proc/%d/root%s" % (self.engine.pid, ENGINE_SOCKET)
        wait_until(lambda: self.engine.poll() is not None or os.path.exists(sock), "the engine opens its socket", 30)
        if self.engine.poll() is not None:
            raise AssertionError("the engine ended at start: %s" % open(self.engine_log, errors="replace").read())
        return self.engine

    def user_xauthority(self):
        """On the machine's display: a copy, readable by the desktop user alone, of the cookie
        that lets root's clients onto $DISPLAY, or None when the display asks for none."""
        src = os.environ.get("XAUTHORITY") or os.path.expanduser("~/.Xauthority")
        if not os.path.exists(src) or not shutil.which("xauth"):
            return None
        cookie = subprocess.run(["xauth", "-f", src, "nextract", "-", os.environ["DISPLAY"]],
                                capture_output=True, check=False).stdout
        if not cookie.strip():
            return None
        dst = self.kit.file("xauthority")
        subprocess.run(["xauth", "-q", "-f", dst, "nmerge", "-"], input=cookie, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chown(dst, USER_UID, USER_UID)
        os.chmod(dst, 0o600)
        return dst

    def start_window(self, argv, xvfb=True):
        """Starts argv (WebKitWebDriver or the product) as the desktop user, under Xvfb or on
        the machine's display ($DISPLAY, the demo), on a private D-Bus of that user's with the
        user's keyring unlocked, in the engine's mount namespace (its socket, the passwd entry
        of the user)."""
        if self.engine is None:
            self.start_engine()
        # The user's keyring as a desktop login leaves it: gnome-keyring on the user's bus, its
        # login keyring made (in the run's home) and unlocked with a password handed on its
        # standard input, so the product's secret store answers at once and no dialog asks for
        # a new keyring's password.
        keyring = ["sh", "-c", "printf %%s '%s' | gnome-keyring-daemon --unlock --components=secrets"
                   ' >/dev/null; exec "$@"' % KEYRING_PASSWORD, "sh"]
        inner = ["setpriv", "--reuid=%d" % USER_UID, "--regid=%d" % USER_UID, "--init-groups",
                 "dbus-run-session", "--"] + keyring + argv
        env = dict(os.environ)
        env.update(self.env())
        if xvfb:
            # xvfb-run and its files are root's; the user gets the open display (-ac), not its
            # authority file.
            inner = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp -ac",
                     "env", "-u", "XAUTHORITY"] + inner
        else:
            env.pop("XAUTHORITY", None)
            cookie = self.user_xauthority()
            if cookie:
                env["XAUTHORITY"] = cookie
        cmd = ["nsenter", "-t", str(self.engine.pid), "-m", "--"] + inner
        out = open(self.gui_log, "wb")
        self.gui = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    env=env, start_new_session=True)
        out.close()
        return self.gui

    # -- the mock ------------------------------------------------------------------------------
    def mock_url(self, path):
        return "http://127.0.0.1:%d%s" % (MOCK_PORTS[0], path)

    def mock_log_entries(self):
        return http("GET", self.mock_url("/__mock/log"))[1]

    def device_code(self, user_code):
        """The device code the mock handed out with user_code."""
        codes = http("GET", self.mock_url("/__mock/state"))[1]["deviceCodes"]
        device = [dc for dc, c in codes.items() if c["user_code"] == user_code]
        assert device, "the mock handed out no code %s: %r" % (user_code, codes)
        return device[0]

    def approve(self, user_code):
        device = self.device_code(user_code)
        status, _ = http("POST", self.mock_url("/__mock/device-codes/approve"), {"code": device})
        assert status == 204, status
        self.approved.append(device)
        return device

    # -- the namespace -------------------------------------------------------------------------
    def now(self):
        return snapshot(self.kit, self.files)

    def node_carried(self, target, port=80, timeout=5):
        """True once the node's log shows a request it carried to target:port."""
        if self.real_core:
            seen = lambda: self.real.accepted(target, port)  # noqa: E731
        else:
            seen = lambda: "accepted %s:%d" % (target, port) in open(self.node_log, errors="replace").read()  # noqa: E731
        try:
            return bool(wait_until(seen, "the node carried a request to %s:%d" % (target, port), timeout))
        except AssertionError:
            return False

    def window_uids(self):
        """(name, real uid) of the product's process and of everything it started (the WebKit
        processes)."""
        def status(pid):
            try:
                with open("/proc/%d/status" % pid) as f:
                    fields = dict(l.split(":", 1) for l in f.read().splitlines() if ":" in l)
                return fields["Name"].strip(), int(fields["Uid"].split()[0])
            except (OSError, KeyError, ValueError):
                return None

        def children(pid):
            kids = []
            try:
                for task in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                        kids += [int(k) for k in f.read().split()]
            except OSError:
                pass
            return kids

        found, todo = [], pids_running(self.product)
        while todo:
            pid = todo.pop()
            st = status(pid)
            if st:
                found.append(st)
            todo += children(pid)
        return sorted(found)

    def core_pids(self):
        """Processes running the scratch layout's core program."""
        return pids_running(self.core)

    # -- tear-down -----------------------------------------------------------------------------
    @staticmethod
    def end_group(proc, timeout):
        """SIGTERM to the process group proc leads (each is this run's own session), SIGKILL
        when it has not ended within timeout."""
        if proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        except ProcessLookupError:
            pass

    def stop_window(self):
        if self.gui is None:
            return
        # The whole chain (Xvfb, D-Bus, WebDriver, the product).
        self.end_group(self.gui, 15)
        # Whatever of the session outlived its leader.
        try:
            os.killpg(self.gui.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.gui = None

    def stop_engine(self):
        """SIGTERM: the engine tears a running session down before it ends."""
        if self.engine is None:
            return
        self.end_group(self.engine, 30)
        self.engine = None

    def close(self):
        try:
            self.stop_window()
            self.stop_engine()
        finally:
            self.kit.close()
