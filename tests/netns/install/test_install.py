#!/usr/bin/env python3
"""The product installed into a scratch prefix by `cmake --install`, then started from there.

    test_install.py --build DIR --standin-bin DIR --app-id ID --tun-mtu N

Installs the build tree with DESTDIR into a scratch directory under the prefix /opt/pbxinst:
the window, the engine, the web-process extension, the engine's unit (its ExecStart naming the
installed engine), the system users, the visible launcher and the hidden link-scheme handler
(both naming the installed window) and the icon. Then places the stand-in as the core in
lib/pelbux/bin, as the core is placed, and starts the installed engine (the product: no test
hooks) in namespaces of the test's own whose passwd file has the core's user: it serves on its
socket, a connect through it comes up with the core running as that user with CAP_NET_ADMIN
alone, and the disconnect restores everything. Skips (exit 77, with the reason) without root or
/dev/net/tun.
"""
import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "netkit"))
sys.path.insert(0, os.path.join(HERE, "..", "engine"))
sys.path.insert(0, os.path.join(HERE, "..", "engine_door"))
import netkit  # noqa: E402
import test_engine  # noqa: E402
from client import Files, differences, snapshot  # noqa: E402
from door_client import Engine, Places, free_ids  # noqa: E402
from test_engine import (bypass_from_logs, check_core_holds, check_session_state,  # noqa: E402
                         connect_args, wait_gone)

check = netkit.check
PREFIX = "/opt/pbxinst"
CORE_USER = "pelbux-core"  # the PELBUX_CORE_USER setting's default


def installed_files(root, app_id):
    """What the install must have put where the programs and the unit look."""
    p = root + PREFIX
    return {
        "bin/pelbux": True, "bin/pelbux-engine": True,
        "lib/pelbux/webext/libpelbux_web_extension.so": False,
        "lib/systemd/system/pelbux-engine.service": False,
        "lib/sysusers.d/pelbux.conf": False,
        "share/applications/%s.desktop" % app_id: False,
        "share/applications/%s-pelbux-handler.desktop" % app_id: False,
        "share/icons/hicolor/512x512/apps/%s.png" % app_id: False,
    }, p


def entry(path):
    with open(path) as f:
        return dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l and not l.startswith("#"))


def check_install(root, app_id):
    want, p = installed_files(root, app_id)
    for rel, runnable in want.items():
        path = os.path.join(p, rel)
        ok = os.path.isfile(path) and (not runnable or os.access(path, os.X_OK))
        check(ok, "installed: %s%s" % (rel, " (runnable)" if runnable else ""))
    check(os.path.isdir(os.path.join(p, "lib/pelbux/bin")), "installed: the core's place lib/pelbux/bin")

    unit = entry(os.path.join(p, "lib/systemd/system/pelbux-engine.service"))
    exec_start = unit.get("ExecStart", "")
    check(exec_start == PREFIX + "/bin/pelbux-engine", "the unit starts the installed engine", exec_start)
    check(os.access(root + exec_start, os.X_OK), "the unit's ExecStart exists in the install", exec_start)
    for key in ("NoNewPrivileges", "ProtectSystem", "ProtectHome", "PrivateTmp", "CapabilityBoundingSet",
                "RestrictAddressFamilies", "RuntimeDirectory", "StateDirectory"):
        check(key in unit, "the unit sets " + key, sorted(unit))
    users = open(os.path.join(p, "lib/sysusers.d/pelbux.conf")).read().split("\n")
    check(any(l.startswith("g pelbux ") for l in users) and any(l.startswith("u %s " % CORE_USER) for l in users),
          "the system users: the engine's group and the core's user", users)

    launcher = entry(os.path.join(p, "share/applications/%s.desktop" % app_id))
    check(launcher.get("Exec") == PREFIX + "/bin/pelbux" and launcher.get("Type") == "Application"
          and "NoDisplay" not in launcher and launcher.get("Icon") == app_id,
          "the launcher is visible and starts the installed window", launcher)
    handler = entry(os.path.join(p, "share/applications/%s-pelbux-handler.desktop" % app_id))
    check(handler.get("Exec") == PREFIX + "/bin/pelbux %u" and handler.get("NoDisplay") == "true"
          and handler.get("MimeType") == "x-scheme-handler/pelbux;",
          "the link-scheme handler is hidden and hands the link to the installed window", handler)
    if shutil.which("desktop-file-validate"):
        for name in ("%s.desktop" % app_id, "%s-pelbux-handler.desktop" % app_id):
            r = subprocess.run(["desktop-file-validate", os.path.join(p, "share/applications", name)],
                               capture_output=True, text=True)
            check(r.returncode == 0 and not r.stdout.strip(), "desktop-file-validate " + name, r.stdout + r.stderr)
    return p


def core_children(engine_pid, program):
    # The core is the child of the engine's spawning thread: every thread's children count.
    out, kids = [], []
    for task in os.listdir("/proc/%d/task" % engine_pid):
        try:
            with open("/proc/%d/task/%s/children" % (engine_pid, task)) as f:
                kids += [int(k) for k in f.read().split()]
        except OSError:
            pass
    for k in kids:
        try:
            if os.readlink("/proc/%d/exe" % k) == program:
                out.append(k)
        except OSError:
            pass
    return out


def run(a):
    scratch = tempfile.mkdtemp(prefix="pelbux-install-")
    kit = None
    try:
        # Everyone may enter: the core's user reaches its program there.
        os.chmod(scratch, 0o755)
        env = dict(os.environ, DESTDIR=scratch)
        r = subprocess.run(["cmake", "--install", a.build, "--prefix", PREFIX], env=env,
                           capture_output=True, text=True)
        if not check(r.returncode == 0, "cmake --install with DESTDIR and a prefix", r.stdout + r.stderr):
            return
        p = check_install(scratch, a.app_id)
        # The core and its assets where the installed programs look for them.
        core_dir = os.path.join(p, "lib/pelbux/bin")
        for name in os.listdir(a.standin_bin):
            shutil.copy2(os.path.join(a.standin_bin, name), core_dir)
        core = os.path.join(core_dir, "xray-x86_64-unknown-linux-gnu")

        kit = netkit.NetKit.create("pin")
        kit.up()
        files = Files(kit)
        places = Places(kit, run=files.run, state=files.state)
        core_uid = free_ids(5)[4]
        with open(places.passwd, "a") as f:
            f.write("%s:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (CORE_USER, core_uid, core_uid))
        with open(places.group, "a") as f:
            f.write("%s:x:%d:\n" % (CORE_USER, core_uid))
        # The TUN device open to every user, as udev leaves it on a desktop (this machine may
        # keep it root's; the core then runs as root's uid): a node of the test's own over it.
        tun = kit.file("tun")
        os.mknod(tun, stat.S_IFCHR | 0o666, os.makedev(10, 200))
        os.chmod(tun, 0o666)
        before = snapshot(kit, files)
        e = Engine(kit, os.path.join(p, "bin/pelbux-engine"), places, netns=kit.client,
                   mounts=[(files.resolv, "/etc/resolv.conf"), (files.hosts, "/etc/hosts"),
                           (tun, "/dev/net/tun")])
        if not check(e.wait_serving(), "the installed engine serves on its socket", e.stderr[-20:]):
            return
        c = e.connect()
        ok, value = c.call("connect_vpn", connect_args(), timeout=60)
        if check(ok and value is None, "a connect through the installed engine answers null", (value, e.stderr[-20:])):
            ok, logs = c.call("get_vpn_logs")
            taken = [os.path.realpath(l.split("[desktop] Xray bin: ", 1)[1]) for l in logs
                     if "[desktop] Xray bin: " in l]
            check(taken == [core], "the engine took the core from lib/pelbux/bin", taken)
            check_session_state(kit, files, before, bypass_from_logs(logs), "connected")
            cores = core_children(e.proc.pid, core)
            if check(len(cores) == 1, "the core runs under the engine", cores):
                check_core_holds(cores[0], core_uid, "installed")
            ok, value = c.call("disconnect_vpn")
            check(ok and value is None, "disconnect answers null", value)
            for pid in cores:
                check(wait_gone(pid), "the core is gone after the disconnect")
            after = snapshot(kit, files)
            check(after == before, "the disconnect restores everything", differences(before, after))
        c.close()
        check(e.stop() == 0, "SIGTERM ends the installed engine with 0", e.stderr[-20:])
    finally:
        if kit:
            kit.close()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--standin-bin", required=True)
    ap.add_argument("--app-id", required=True)
    ap.add_argument("--tun-mtu", type=int, required=True)
    a = ap.parse_args()
    a.standin_bin = os.path.realpath(a.standin_bin)
    test_engine.TUN_MTU = a.tun_mtu
    netkit.skip_unless_able()
    run(a)
    if netkit.FAILURES:
        print("%d check(s) failed" % len(netkit.FAILURES))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
