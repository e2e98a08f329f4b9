#!/usr/bin/env python3
"""The pre-flight scan over a few hundred blackholed endpoints, in a namespace of its own.

    test_scan.py --probe PATH GROUP

Groups: wide (300 endpoints under the usual descriptor limit: every connect runs at once, so the
scan ends with the one connect limit they all share), capped (the same under a descriptor limit
of 256: at most half of it is taken, and the endpoints past the cap still get their verdicts
within the scan's budget). The endpoints' packets leave through the uplink and the "internet"
namespace's firewall drops them on arrival: no answer, no refusal, as a node whose address is
blackholed.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "netkit"))
import netkit  # noqa: E402

check = netkit.check
PROBE = None
COUNT = 300
FIRST = "10.255.1.1"
CONNECT_LIMIT_MS = 1500


def blackhole(kit):
    # The client reaches 10.255.0.0/16 through its uplink; the internet drops it on arrival.
    rules = ("table inet blackhole {\n chain pre {\n  type filter hook prerouting priority -300;\n"
             "  ip daddr 10.255.0.0/16 drop\n }\n}\n")
    r = subprocess.run(["ip", "netns", "exec", kit.internet, "nft", "-f", "-"], input=rules, text=True,
                       capture_output=True)
    if r.returncode != 0:
        raise RuntimeError("nft: " + r.stderr)


def scan(kit, fd_limit=None):
    argv = [PROBE, FIRST, str(COUNT), "443"]
    if fd_limit:
        argv = ["prlimit", "--nofile=%d:%d" % (fd_limit, fd_limit), "--"] + argv
    r = kit.run(kit.client, argv, check=False, timeout=40)
    if not check(r.returncode == 0, "the probe ran", r.stdout + r.stderr):
        return None
    out = json.loads(r.stdout)
    print("     " + r.stdout.strip())
    return out


def group_wide(kit):
    blackhole(kit)
    out = scan(kit)
    if not out:
        return
    check(out["entries"] == COUNT and out["verdicts"] == {"Timeout": COUNT},
          "every blackholed endpoint is judged Timeout", out)
    check(out["peak_open"] == COUNT, "every endpoint's connect was under way at once", out)
    # Every connect waits out the same 1.5 s limit side by side; checked in turns of any size
    # the scan would need at least two of them.
    check(CONNECT_LIMIT_MS <= out["ms"] < 2 * CONNECT_LIMIT_MS,
          "the scan ends with the one connect limit its endpoints share", out["ms"])
    # The event loop's own few (its epoll, timer and wake-up descriptors) beside them.
    check(out["fds_most"] <= out["fds_before"] + COUNT + 8,
          "one descriptor per endpoint at most", out)
    check(out["threads_most"] <= out["threads_before"],
          "no thread for any endpoint (address literals need no lookup)", out)
    check(out["rss_most_kb"] - out["rss_before_kb"] < 16 * 1024,
          "the scan's memory stays small (under 16 MiB for %d endpoints)" % COUNT, out)


def group_capped(kit):
    blackhole(kit)
    limit = 256
    out = scan(kit, fd_limit=limit)
    if not out:
        return
    check(out["open_cap"] == limit // 2, "the open cap is half the descriptor limit", out)
    check(out["peak_open"] <= limit // 2, "never more attempts at once than the cap", out)
    check(out["fds_most"] < limit, "the descriptors stay below the process's limit", out)
    # 300 endpoints in turns of 128 silent connects: 1.5 s each, inside the 7 s budget.
    check(out["entries"] == COUNT and out["verdicts"] == {"Timeout": COUNT},
          "the endpoints past the cap still get their verdict within the budget", out)


def main():
    global PROBE
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("group", choices=["wide", "capped"])
    a = ap.parse_args()
    PROBE = a.probe
    netkit.run_checks("sc", {"wide": group_wide, "capped": group_capped}[a.group])


if __name__ == "__main__":
    main()
