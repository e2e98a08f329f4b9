"""Quit while a kill-switch tunnel-up waits on a resolver that never answers: the program ends
at once instead of waiting for the lookups, and the kill-switch file is left as it was.

The driver runs in a namespace of the test's own whose /etc/resolv.conf, /etc/hosts and
/etc/nsswitch.conf are the test's files (bind mounts in a private mount namespace), pointing
at a silent name server on that namespace's loopback.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
# The resolver's own give-up time is far beyond this: timeout 30 s x 5 attempts per name.
RESOLV = b"nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"
# "Ends at once" with a wide margin for a loaded machine; the lookup alone would take minutes.
EXIT_WITHIN_S = 30


def skip_unless_able():
    why = None
    if os.geteuid() != 0:
        why = "not root"
    elif not shutil.which("ip") or not shutil.which("unshare"):
        why = "no ip or unshare program"
    if why:
        print("SKIP: the kill-switch exit test needs root, ip and unshare (%s)" % why)
        sys.exit(SKIP)


def wait_for(path, text, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path) as f:
                if text in f.read():
                    return
        time.sleep(0.05)
    raise AssertionError("%s never showed %r" % (path, text))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    args = ap.parse_args()
    skip_unless_able()

    ns = "pks%d" % os.getpid()
    work = tempfile.mkdtemp(prefix="pelbux-ks-netns-")
    procs = []
    made_ns = False
    try:
        subprocess.run(["ip", "netns", "add", ns], check=True)
        made_ns = True
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        files = {}
        for name, data in (("resolv.conf", RESOLV), ("hosts", b"127.0.0.1 localhost\n"),
                           ("nsswitch.conf", b"hosts: files dns\n")):
            files[name] = os.path.join(work, name)
            with open(files[name], "wb") as f:
                f.write(data)
        home = os.path.join(work, "config")
        os.makedirs(home)

        queries = os.path.join(work, "queries.log")
        procs.append(subprocess.Popen(["ip", "netns", "exec", ns, sys.executable,
                                       os.path.join(HERE, "silent_resolver.py"), "127.0.0.1", queries],
                                      stdin=subprocess.DEVNULL))
        wait_for(queries, "ready")

        prelude = " && ".join("mount --bind %s /etc/%s" % (files[n], n) for n in files)
        cmd = ["ip", "netns", "exec", ns, "unshare", "-m", "--propagation", "private", "sh", "-c",
               prelude + ' && exec "$@"', "sh", args.driver, "--fake-engine", "ok",
               "--config-home", home]
        driver = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        procs.append(driver)

        def send(obj):
            driver.stdin.write((json.dumps(obj) + "\n").encode())
            driver.stdin.flush()

        # A saved state first, so that the file can be compared after the quit.
        send({"id": 1, "cmd": "ks_set_mode", "args": {"mode": "standard"}})
        first = json.loads(driver.stdout.readline())
        assert first == {"id": 1, "ok": True, "value": None}, first
        path = os.path.join(home, os.listdir(home)[0], "pelbux-ks.json")
        with open(path, "rb") as f:
            saved = f.read()

        send({"id": 2, "cmd": "ks_tunnel_up", "args": {"hosts": ["silent.example"]}, "nowait": True})
        wait_for(queries, "query")  # the tunnel-up now holds the kill-switch lock in its lookup
        started = time.monotonic()
        send({"tray_menu": "quit"})
        try:
            out, err = driver.communicate(timeout=EXIT_WITHIN_S)
        except subprocess.TimeoutExpired:
            raise AssertionError("the driver did not end within %d s of the quit" % EXIT_WITHIN_S)
        took = time.monotonic() - started
        lines = [json.loads(l) for l in out.decode().splitlines()]
        assert lines and lines[-1] == {"exit": 0}, (lines, err.decode())
        assert driver.returncode == 0, (driver.returncode, err.decode())
        assert not [l for l in lines if l.get("id") == 2], lines  # the lookup never finished
        with open(path, "rb") as f:
            assert f.read() == saved
        print("ok quit during a silent lookup (%.1f s)" % took)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        if made_ns:
            subprocess.run(["ip", "netns", "delete", ns], check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
