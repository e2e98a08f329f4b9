#!/usr/bin/env python3
"""idle_cpu/engine.py: CPU time of the client's engine while a session is connected and idle.

    tools/bench/idle_cpu/engine.py [--build DIR] [--minutes M]

Connects the real engine through pelbux-driver to the stand-in core in a private network
namespace (the network test kit's; needs root and /dev/net/tun), sends no traffic, and reads the
CPU time (user + system) of the driver process and of the core over M minutes (default 10). The
supervisor's tick is the engine's only periodic work while idle, so the driver's CPU divided by
the number of ticks bounds the tick's own cost from above; the busiest threads are listed too.
Prints the figures beside the bound: less than 0.5 % of one core while connected.
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "netkit"))
sys.path.insert(0, os.path.join(ROOT, "tests", "netns", "engine"))
import netkit  # noqa: E402
from client import Driver, Files  # noqa: E402

BOUND_PCT = 0.5
TICK_S = 5.0
HZ = os.sysconf("SC_CLK_TCK")


def cpu_s(stat_path):
    """User plus system time of a process or thread, in seconds; None once it is gone."""
    try:
        with open(stat_path) as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def threads(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        t = cpu_s("/proc/%d/task/%s/stat" % (pid, tid))
        if t is not None:
            out[tid] = t
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--minutes", type=float, default=10.0)
    a = ap.parse_args()
    driver = os.path.join(os.path.realpath(a.build), "pelbux-driver")
    if not os.access(driver, os.X_OK):
        print("missing %s: build first" % driver, file=sys.stderr)
        return 2
    kit = netkit.NetKit.create("pic")
    try:
        kit.up()
        files = Files(kit)
        d = Driver(kit, files, driver)
        try:
            ok, value, _ = d.call("connect_vpn", {
                "serverHost": "203.0.113.7", "serverName": "bench", "serverDomain": "node.example",
                "xrayPort": 443, "vlessUuid": "6f0c4a52-8d3e-4b7a-9a41-2f6d0b9c1e35",
                "connectConfig": None, "configSource": None, "authToken": None, "viaRu": None,
                "configRev": None}, timeout=60)
            if not ok:
                print("connect failed: %s" % value, file=sys.stderr)
                return 1
            # ip netns exec, unshare and sh each exec the next: the process is the driver's.
            pid = d.proc.pid
            core = files.core_start()["pid"]
            # The connect's own work (scan, race) is over; measure the quiet session only.
            time.sleep(2)
            t0 = time.monotonic()
            drv0, core0, thr0 = cpu_s("/proc/%d/stat" % pid), cpu_s("/proc/%d/stat" % core), threads(pid)
            time.sleep(a.minutes * 60)
            wall = time.monotonic() - t0
            drv1, core1, thr1 = cpu_s("/proc/%d/stat" % pid), cpu_s("/proc/%d/stat" % core), threads(pid)
            d.call("disconnect_vpn", timeout=60)
        finally:
            d.close()
    finally:
        kit.close()

    drv = drv1 - drv0
    ticks = max(1, int(wall / TICK_S))
    pct = 100.0 * drv / wall
    print("measured %.0f s connected and idle (%d supervisor ticks)" % (wall, ticks))
    print("engine (pelbux-driver): %.3f s CPU = %.3f %% of one core (bound < %.1f %%): %s" %
          (drv, pct, BOUND_PCT, "within" if pct < BOUND_PCT else "ABOVE"))
    print("supervisor tick: at most %.2f ms CPU each (the engine's CPU over its ticks)" %
          (1000.0 * drv / ticks))
    if core0 is not None and core1 is not None:
        print("stand-in core: %.3f s CPU (not the client's)" % (core1 - core0))
    busy = [(c, t) for c, t in sorted(((thr1[t] - thr0.get(t, 0.0), t) for t in thr1), reverse=True)[:5]
            if c > 0]
    print("busiest threads (id: CPU): " + (", ".join("%s: %.3f s" % (t, c) for c, t in busy) or "none"))
    return 0 if pct < BOUND_PCT else 1


if __name__ == "__main__":
    sys.exit(main())
