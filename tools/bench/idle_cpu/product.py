#!/usr/bin/env python3
"""idle_cpu/product: CPU of all the product's processes while connected with the window hidden
(or, with --visible, shown on the connect screen as the product paints it).

    tools/bench/idle_cpu/product.py [--build BUILD_E2E] [--seconds 60] [--settle 10] [--visible [--focused]] [--results DIR]

Needs root, /dev/net/tun, Xvfb, WebKitWebDriver and the test build (cmake --preset e2e &&
cmake --build --preset e2e). On the whole-road test's world (the test kit's namespaces, the mock
of the service, the stand-in core in the product's own lib/pelbux/bin) it signs in, connects
through the window, closes the window (which hides it while a tunnel runs), lets it settle, and
then reads the CPU time of every process of the product (the UI process, its web and network
processes and the core) over the measured period. Prints the share of one core with the bound
(< 0.5 %), each process's part, and how many requests the hidden page sent the service meanwhile.

With --visible the window that is measured is not the automated one: a window handed to WebDriver
keeps WebKit's compositor, which the product never uses. The automated window only signs in and
turns automatic connect on; it is closed (the program ends with it), and the product is started
again by itself, as a user starts it. It connects at start, and the connected screen stays shown
while the sum is taken (bound < 1 %).
"""
import argparse
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "gui", "whole_road"))
import world  # noqa: E402
from webdriver import Session, WebDriverError  # noqa: E402
from xfocus import focus_shown_window  # noqa: E402

BOUND_PERCENT = 0.5
VISIBLE_BOUND_PERCENT = 1.0
SETTLE_S = 10
TICK = os.sysconf("SC_CLK_TCK")


def children():
    """pid -> parent pid, from one pass over /proc."""
    out = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    out[int(p)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    return out


def tree(root):
    parents = children()
    keep = {root}
    grew = True
    while grew:
        grew = False
        for pid, ppid in parents.items():
            if pid not in keep and ppid in keep:
                keep.add(pid)
                grew = True
    return keep


def read_stat(path):
    """(name, the fields after it) of a /proc stat file, or None once it is gone."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    return text[text.index("(") + 1:text.rindex(")")], text.rsplit(")", 1)[1].split()


def process_name(pid):
    """A process's name (as the kernel keeps it, 15 characters at most), or "" once it is gone."""
    stat = read_stat("/proc/%d/stat" % pid)
    return stat[0] if stat else ""


def cpu_ticks(pid):
    """(name, utime + stime + cutime + cstime) of a process, or None once it is gone."""
    stat = read_stat("/proc/%d/stat" % pid)
    if stat is None:
        return None
    # Own time and that of the children it has reaped (the short commands the engine runs).
    return stat[0], sum(int(v) for v in stat[1][11:15])


def thread_ticks(pid):
    """tid -> (name, utime + stime) for every thread of a process."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        stat = read_stat("/proc/%d/task/%s/stat" % (pid, tid))
        if stat is not None:
            out[int(tid)] = (stat[0], int(stat[1][11]) + int(stat[1][12]))
    return out


def running(program, pids):
    """The first of pids whose program is `program`, or None."""
    for pid in pids:
        try:
            if os.readlink("/proc/%d/exe" % pid) == program:
                return pid
        except OSError:
            pass
    return None


def program_env(pid):
    """The environment a process was started with."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            items = f.read().split(b"\0")
    except OSError:
        return {}
    return dict(i.decode(errors="replace").split("=", 1) for i in items if b"=" in i)


def percent(ticks, seconds):
    return 100.0 * ticks / TICK / seconds


def measure(pids_of, seconds):
    """CPU of the processes pids_of() names, over `seconds`: (share of one core, {name: ticks})."""
    pids = pids_of()
    start = {p: cpu_ticks(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    pids |= pids_of()
    parts = {}
    for p in pids:
        end = cpu_ticks(p)
        if end is None:
            continue
        begin = start.get(p)
        parts[end[0]] = parts.get(end[0], 0) + end[1] - (begin[1] if begin else 0)
    return percent(sum(parts.values()), elapsed), parts, elapsed


def bare_floor(bare, seconds, clock=False):
    """A bare WebKitGTK window of the same size under its own Xvfb and D-Bus, hidden the way the
    product hides its window: WebKit's own share at rest on this machine, measured the same way.
    With `clock` it stays shown with one line of text changed every second, painted and paced
    as the product paints and paces: what WebKit alone costs for the connected screen's clock."""
    # With the setting the product gives WebKit for itself, so that the two compare.
    env = dict(os.environ, NO_AT_BRIDGE="1", WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR="1")
    if clock:
        webext = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(bare)))), "webext")
        env.update(PELBUX_BENCH_CLOCK="1", PELBUX_BENCH_PACE=webext)
    else:
        env.update(PELBUX_BENCH_HIDE_AFTER="3")
    p = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp",
                          "dbus-run-session", "--", bare], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(3 + SETTLE_S)
        root = running(os.path.realpath(bare), tree(p.pid))
        if root is None:
            return None
        return measure(lambda: tree(root), seconds)
    finally:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait(timeout=20)


def start_perf(out, pids, seconds):
    """perf record (software cpu-clock sampling, which needs no hardware counters) of each of the
    product's UI, web and network processes over the measured period."""
    os.makedirs(out, exist_ok=True)
    samplers = []
    for p in sorted(pids):
        name = process_name(p)
        if name not in ("pelbux", "WebKitWebProces", "WebKitNetworkPr"):
            continue
        samplers.append(subprocess.Popen(
            ["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-g", "-p", str(p),
             "-o", os.path.join(out, "%s.data" % name), "--", "sleep", str(seconds)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return samplers


def product_window(road, wd):
    """From the signed-in automated window to the product's own: automatic connect on, that
    window closed (with no tunnel the program ends), the product started again without WebDriver;
    it connects at start. Connected is seen from outside: the core runs and the page has told
    the service which server it is connected to (the device heartbeat carries the server id)."""
    wd.script("localStorage.setItem('pelbux_autoconnect', 'true');")
    # Local storage reaches its file a moment after the write.
    time.sleep(3)
    def closed():
        if running(road.product, children()) is None:
            return True
        # The page decides its automatic connect once, when the key and a server are first there;
        # when that comes after the flag was written, this window connects itself, and closing a
        # window with a tunnel only hides it: disconnect first.
        if road.core_pids():
            try:
                wd.script("document.querySelector('[data-testid=connect-button]').click();")
            except (WebDriverError, OSError):
                pass
            world.wait_until(lambda: not road.core_pids(), "the automated window disconnected", 30)
        try:
            wd.script("setTimeout(() => document.querySelector('[data-testid=btn-close]').click(), 100);")
        except (WebDriverError, OSError):
            pass  # the window went before WebDriver answered
        time.sleep(3)
        return running(road.product, children()) is None
    world.wait_until(closed, "the automated window ended", 60)
    wd.close()
    road.stop_window()
    road.start_window([road.product])
    world.wait_until(lambda: road.core_pids(), "the core runs (automatic connect)", 90)

    def heartbeat():
        return any(e.get("path") == "/api/user/devices/register" and isinstance(e.get("body"), dict)
                   and e["body"].get("server_id") for e in road.mock_log_entries())
    world.wait_until(heartbeat, "connected (the heartbeat with the server)", 90)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-e2e"))
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--settle", type=int, default=SETTLE_S,
                    help="seconds between connected and the measured period (default %(default)s); "
                         "the page's script is still being compiled and collected in its first minute")
    ap.add_argument("--visible", action="store_true",
                    help="the product's own window (no WebDriver) shown on the connected screen")
    ap.add_argument("--focused", action="store_true",
                    help="with --visible: give the window input focus first, as a user's click does "
                         "(the bench's display has no window manager, so otherwise it is never active)")
    ap.add_argument("--threads", action="store_true",
                    help="also print the busiest threads of the UI and web processes (to find where their share goes)")
    ap.add_argument("--perf", metavar="DIR",
                    help="also sample the UI and web processes with perf (cpu-clock, call graphs) "
                         "over the measured period into DIR/<process>.data; the sampling's own "
                         "cost is in the figure then")
    ap.add_argument("--floor", default=os.path.join(ROOT, "build", "tools", "bench", "bare_webview"),
                    help="the bare window measured beside the product (built in the main tree)")
    ap.add_argument("--results", default=os.path.join(ROOT, "build", "results", "idle-cpu"))
    a = ap.parse_args()
    os.makedirs(a.results, exist_ok=True)
    road = world.Road(a.build, a.results, tag="ic")
    wd = None
    share = None
    try:
        road.up(approve_after=0)
        road.start_window(["WebKitWebDriver", "--port=%d" % world.WEBDRIVER_PORT])
        wd = Session(world.WEBDRIVER_PORT, road.product, ["--automation"])
        world.wait_until(lambda: wd.count("server-tile") >= 1, "signed in with the server list", 60)
        if a.visible:
            product_window(road, wd)
            wd = None
        else:
            wd.click("connect-button")
            world.wait_until(lambda: road.core_pids(), "the core runs", 60)
            world.wait_until(lambda: wd.script("return !!document.querySelector('[data-testid=status-speed]');"),
                             "connected", 60)
            # Clicked from the page's side: a WebDriver click waits for a frame after it, which a
            # window that hides itself on a still screen never draws.
            wd.script("document.querySelector('[data-testid=btn-close]').click();")
            world.wait_until(lambda: wd.script("return document.hidden;"), "the page is hidden", 10)
        if not road.core_pids():
            print("the tunnel ended when the window was closed", file=sys.stderr)
            return 1
        pid = running(road.product, children())
        if a.visible and a.focused:
            # The keyring of the world's fresh session asks for a password in a prompt of its
            # own, which holds the keyboard: no other window can be focused while it is there.
            # A user's desktop has its keyring open; end the prompt, as a user dismisses it. It
            # has left the window's process tree (its parent is init): it is known by its display.
            display = program_env(pid).get("DISPLAY", "")
            for q in children():
                if process_name(q) == "gcr-prompter" and program_env(q).get("DISPLAY") == display:
                    os.kill(q, signal.SIGTERM)
            time.sleep(1)
            if focus_shown_window(display) is None:
                print("no shown window on display %r to focus" % display, file=sys.stderr)
                return 1
        time.sleep(a.settle)
        # The UI process and its web processes, whose threads --threads lists.
        watched = [pid] + [q for q in tree(pid) if process_name(q) == "WebKitWebProces"]
        threads0 = {q: thread_ticks(q) for q in watched}
        requests0 = len(road.mock_log_entries())
        samplers = start_perf(a.perf, tree(pid), a.seconds) if a.perf else []
        share, parts, elapsed = measure(lambda: tree(pid), a.seconds)
        for s in samplers:
            s.wait(timeout=60)
        requests = len(road.mock_log_entries()) - requests0
        print("connected, window %s, %.0f s: %d processes (load average %.1f)"
              % (("visible and focused" if a.focused else "visible") if a.visible else "hidden",
                 elapsed, len(parts), os.getloadavg()[0]))
        for name, used in sorted(parts.items(), key=lambda kv: -kv[1]):
            print("  %-20s %6.3f %% of one core" % (name, percent(used, elapsed)))
        if a.threads:
            for q in watched:
                used = {}
                for tid, (name, t) in thread_ticks(q).items():
                    used[(tid, name)] = t - threads0[q].get(tid, (name, 0))[1]
                print("  threads of the %s process %d (busiest first):" % ("UI" if q == pid else "web", q))
                for (tid, name), t in sorted(used.items(), key=lambda kv: -kv[1])[:12]:
                    if t:
                        print("    %-18s %6d %6.3f %% of one core" % (name, tid, percent(t, elapsed)))
        print("requests to the service meanwhile: %d" % requests)
        bound = VISIBLE_BOUND_PERCENT if a.visible else BOUND_PERCENT
        print("all the product's processes: %.3f %% of one core (bound < %.1f %%): %s"
              % (share, bound, "within" if share < bound else "OVER"), flush=True)
    finally:
        if wd is not None:
            wd.close()
        road.close()
    # The same measurement of a bare WebKitGTK window, once the product is gone: how much of the
    # figure is WebKit's own on this machine at this load.
    if a.floor and os.access(a.floor, os.X_OK):
        floor = bare_floor(a.floor, a.seconds, clock=a.visible)
        if floor:
            what = ("shown with a one-line clock changed every second, painted and paced the same way"
                    if a.visible else "hidden the same way")
            print("beside it, a bare WebKitGTK window %s: %.3f %% of one core (%s; load average %.1f)"
                  % (what, floor[0], ", ".join("%s %.3f %%" % (n, percent(t, floor[2]))
                                               for n, t in sorted(floor[1].items(), key=lambda kv: -kv[1])),
                     os.getloadavg()[0]))
    return 0 if share < (VISIBLE_BOUND_PERCENT if a.visible else BOUND_PERCENT) else 1


if __name__ == "__main__":
    sys.exit(main())
