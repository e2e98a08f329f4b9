#!/usr/bin/env python3
"""The whole product to try by hand, without a service account or the real core.

    demo.py --build BUILD_E2E --results DIR

Brings up the test kit's namespaces with a fake node, the mock of the service (each sign-in
code is approved on its own a few seconds after it is shown; its server is the fake node) and
the test build of the product with the stand-in core. The window runs as the product runs it:
as an unprivileged desktop user (pbxuser, a passwd entry of the product's own mount namespace)
on a session bus of that user's, with the user's keyring unlocked, so nothing asks for a
keyring password. On the machine's display ($DISPLAY) the window is yours: sign in, pick the
server, connect, watch the speed (a small download runs every few seconds inside the
namespace), disconnect, and close the window to end everything.
Without a display it walks the same road itself under Xvfb and saves a screenshot of each step
in DIR. Everything it started ends with it, and its namespaces are removed.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import world  # noqa: E402

APPROVE_AFTER = 5


def background_traffic(stop):
    """A paced download from the kit's HTTP target every few seconds (through the tunnel while
    connected, straight over the uplink otherwise), so the speed has something to show."""
    while not stop.is_set():
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--limit-rate", "300k", "--max-time", "5",
                        "http://%s/big/%d" % (world.TARGET, 4 << 20)], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stop.wait(3)


def on_display(road):
    gui = road.start_window([road.product], xvfb=False)
    print("The window is on %s. Sign in (the code is approved on its own after %d s), pick the "
          "server, connect, watch the speed, disconnect; close the window to end the demo."
          % (os.environ["DISPLAY"], APPROVE_AFTER))
    # As the product runs: the window and its web processes are the desktop user's, not root's.
    procs = []
    for _ in range(100):
        procs = road.window_uids()
        if any(name.startswith("WebKitWebProc") for name, _ in procs) or gui.poll() is not None:
            break
        time.sleep(0.2)
    root = [name for name, uid in procs if uid == 0]
    print("the window runs as the desktop user pbxuser (uid %d)%s: %s"
          % (world.USER_UID, ", none of its processes as root" if procs and not root else
             "; as root: " + ", ".join(root) if root else "",
             ", ".join("%s uid %d" % p for p in procs) or "no process seen"))
    stop = threading.Event()
    t = threading.Thread(target=background_traffic, args=(stop,), daemon=True)
    t.start()
    try:
        gui.wait()
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        t.join(timeout=10)


def under_xvfb(road, shots):
    import test_whole_road
    from webdriver import Session
    print("No display: the demo walks the road itself under Xvfb; screenshots of each step go to " + shots)
    road.start_window(["WebKitWebDriver", "--port=%d" % world.WEBDRIVER_PORT])
    wd = Session(world.WEBDRIVER_PORT, road.product, ["--automation"])
    try:
        test_whole_road.walk(road, wd, shots, approve=False)
    except AssertionError as e:
        test_whole_road.check(False, str(e))
        wd.screenshot(os.path.join(shots, "failed.png"))
    finally:
        wd.close()
    print("screenshots: " + ", ".join(sorted(os.listdir(shots))))
    return 1 if test_whole_road.FAILURES else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--results", required=True)
    a = ap.parse_args()
    shots = os.path.realpath(a.results)
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    road = world.Road(a.build, shots, tag="demo")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        road.up(approve_after=APPROVE_AFTER)
        print("namespaces %s (the product's) and %s (the fake node %s), the mock on 127.0.0.1:%d and :%d"
              % (road.kit.client, road.kit.internet, world.NODE, *world.MOCK_PORTS))
        if os.environ.get("DISPLAY"):
            on_display(road)
            return 0
        return under_xvfb(road, shots)
    finally:
        road.close()
        print("demo ended: its processes are stopped and its namespaces removed")


if __name__ == "__main__":
    sys.exit(main())
