"""A client of the engine's door, and the engine started in a mount namespace of the test's own.

The engine runs as `[ip netns exec NS] unshare -m --propagation private [-n] sh -c '...'`: empty
file systems go over /run and /var/lib, and the test's own directories are bind-mounted over
/run/pelbux-engine (so the socket appears in the
test's directory, where the test's clients reach it), /run/pelbux and /var/lib/pelbux, and the
test's passwd and group files over /etc/passwd and /etc/group (its users and the engine's group
exist for the engine alone). Nothing of the machine's own places is touched.

    python3 door_client.py SOCKET LINE   one request line sent as whoever runs it; prints the
                                         first line back, or EOF when the engine closed it
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

GROUP = "pelbux"  # the engine's group setting (PELBUX_ENGINE_GROUP)


class DoorClient:
    """One connection; a thread reads answers and events."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.sock.settimeout(None)
        self.lines = []
        self.closed = False
        self.cv = threading.Condition()
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    raw, buf = buf.split(b"\n", 1)
                    line = json.loads(raw.decode("utf-8"))
                    with self.cv:
                        self.lines.append(line)
                        self.cv.notify_all()
        except OSError:
            pass
        with self.cv:
            self.closed = True
            self.cv.notify_all()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, obj):
        self.send_raw((json.dumps(obj, ensure_ascii=False) + "\n").encode())

    def call(self, cmd, args=None, timeout=40, call_id=None):
        """(ok, value-or-error) of one command."""
        if call_id is None:
            call_id = self.next_id
            self.next_id += 1
        line = {"id": call_id, "cmd": cmd}
        if args is not None:
            line["args"] = args
        self.send(line)
        answer = self.wait_for(lambda l: l.get("id") == call_id and "ok" in l, timeout)
        if answer is None:
            raise AssertionError("no answer to %s (closed: %s)" % (cmd, self.closed))
        return answer["ok"], (answer["value"] if answer["ok"] else answer["error"])

    def wait_for(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for l in self.lines:
                    if pred(l):
                        return l
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    return None
                self.cv.wait(left)

    def wait_closed(self, timeout=5):
        deadline = time.monotonic() + timeout
        with self.cv:
            while not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cv.wait(left)
        return True

    def events(self, name):
        with self.cv:
            return [l["payload"] for l in self.lines if l.get("event") == name]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def free_ids(count):
    """Ids that no user and no group of the machine has."""
    used = set()
    for path in ("/etc/passwd", "/etc/group"):
        with open(path) as f:
            for line in f:
                parts = line.split(":")
                if len(parts) > 3 and parts[2].isdigit():
                    used.add(int(parts[2]))
                if path == "/etc/passwd" and len(parts) > 3 and parts[3].isdigit():
                    used.add(int(parts[3]))
    out, n = [], 61000
    while len(out) < count:
        if n not in used:
            out.append(n)
        n += 1
    return out


class Places:
    """The test's own directories and user database for one engine."""

    def __init__(self, kit, run=None, state=None):
        os.chmod(kit.dir, 0o711)  # the test's users reach the socket below it
        self.door = kit.file("door")
        self.run = run or kit.file("run")
        self.state = state or kit.file("state")
        for d in (self.door, self.run, self.state):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.socket = os.path.join(self.door, "engine.sock")
        self.member, self.primary, self.stranger, self.gid = free_ids(4)
        self.passwd = kit.file("passwd")
        self.group = kit.file("group")
        with open("/etc/passwd") as f:
            base = f.read()
        with open(self.passwd, "w") as f:
            f.write(base + "".join("%s:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (n, u, g) for n, u, g in (
                ("pbxmember", self.member, self.member), ("pbxprimary", self.primary, self.gid),
                ("pbxstranger", self.stranger, self.stranger))))
        self.write_group(["pbxmember"])

    def write_group(self, members):
        """The group file, rewritten in place (the engine's bind mount keeps its inode)."""
        with open("/etc/group") as f:
            base = "".join(l for l in f if not l.startswith(GROUP + ":"))
        with open(self.group, "r+" if os.path.exists(self.group) else "w") as f:
            f.seek(0)
            f.truncate()
            f.write(base + "%s:x:%d:%s\npbxmember:x:%d:\npbxstranger:x:%d:\n" % (
                GROUP, self.gid, ",".join(members), self.member, self.stranger))


class Engine:
    """One pelbux-engine in a mount namespace of its own (and a network namespace: `netns` names
    one of the kit's, else a new empty one)."""

    def __init__(self, kit, program, places, netns=None, env=None, as_uid=None, mounts=(), nofile=None):
        self.places = places
        binds = [(places.door, "/run/pelbux-engine"), (places.run, "/run/pelbux"),
                 (places.state, "/var/lib/pelbux"), (places.passwd, "/etc/passwd"),
                 (places.group, "/etc/group")] + list(mounts)
        # Empty file systems over /run and /var/lib first: the mount points are made there, in
        # the engine's namespace alone.
        prelude = ("mount -t tmpfs -o mode=0755 none /run && mount -t tmpfs -o mode=0755 none /var/lib"
                   " && mkdir -m 0700 /run/pelbux-engine /run/pelbux /var/lib/pelbux")
        for source, target in binds:
            prelude += " && mount --bind %s %s" % (source, target)
        if nofile is not None:  # soft and hard: the engine cannot raise it past this
            prelude += " && ulimit -n %d" % nofile
        argv = [program]
        if as_uid is not None:
            argv = ["setpriv", "--reuid=%d" % as_uid, "--regid=%d" % as_uid, "--clear-groups"] + argv
        cmd = ["unshare", "-m", "--propagation", "private"]
        if netns:
            cmd = ["ip", "netns", "exec", netns] + cmd
        else:
            cmd.append("-n")
        cmd += ["sh", "-c", prelude + ' && exec "$@"', "sh"] + argv
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("NK_", "XRAY_STANDIN_", "PELBUX_"))}
        full_env.update(env or {})
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=full_env)
        kit.procs.append(self.proc)
        self.stderr = []
        self.err_cv = threading.Condition()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_err(self):
        for raw in self.proc.stderr:
            with self.err_cv:
                self.stderr.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.err_cv.notify_all()
        with self.err_cv:
            self.err_cv.notify_all()

    def wait_serving(self, timeout=20):
        """True once the engine says it serves and its socket is there."""
        deadline = time.monotonic() + timeout
        with self.err_cv:
            while not any("serving on" in l for l in self.stderr):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.err_cv.wait(min(left, 0.2))
        return os.path.exists(self.places.socket)

    def err_lines(self, text):
        with self.err_cv:
            return [l for l in self.stderr if text in l]

    def connect(self):
        return DoorClient(self.places.socket)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def stop(self, sig=15, timeout=30):
        """Signals the engine and waits; its exit code."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, 9)
            self.proc.wait()
            return None


def main():
    path, line = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.connect(path)
    except OSError as e:
        print("CONNECT-ERROR %s" % e.strerror)
        return
    try:
        s.sendall(line.encode() + b"\n")
    except OSError:
        pass  # closed before the line went: what follows reads the end
    buf = b""
    try:
        while b"\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    except OSError:
        pass
    print(buf.split(b"\n", 1)[0].decode() if b"\n" in buf else "EOF")


if __name__ == "__main__":
    main()
