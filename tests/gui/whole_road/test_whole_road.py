#!/usr/bin/env python3
"""The whole road as a user walks it: the real window of the test build against the mock of the
service, the real engine and the stand-in core on the test kit's fake node.

    test_whole_road.py --build BUILD_E2E --results DIR [--real-core CORE_DIR]

Sign-in screen with its code and QR, the mock approves the code, the server list, a connect
through the real engine, "Подключено" with a live speed that counts while traffic flows
through the tunnel, every tab and the grid view in both languages, a disconnect that restores
the namespace; then the mock's request log. Screenshots of each step go to DIR/whole-road.
Skips (77) without root, /dev/net/tun, Xvfb or WebKitWebDriver, saying which.

With --real-core (the directory scripts/xray-core.sh built, holding bin/xray and bin/geoip.dat)
the same road runs once with the real core beside the product against a real Xray node; the
tour of the tabs, which shows the page and not the core, is left to the stand-in's run.
Screenshots, the product's session log (the core's own output in it) and the node's
configuration and output go to DIR/whole-road-realcore. Skips (77) without the built core too.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import world  # noqa: E402
from client import TUNNEL_RESOLV  # noqa: E402
from webdriver import Session  # noqa: E402

FAILURES = []
TEXT = {"connected": "Подключено", "disconnected": "Отключено"}
VERIFICATION_URL = "https://pelbux.example/device"


def check(cond, what, detail=""):
    print(("ok   " if cond else "FAIL ") + what + ("" if cond or not detail else "\n     " + str(detail)[:3000]))
    if not cond:
        FAILURES.append(what)
    return cond


def qr_text(png):
    """What zbarimg reads from a screenshot, or None when it is not installed."""
    if not shutil.which("zbarimg"):
        return None
    r = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", png],
                       capture_output=True, text=True, check=False)
    return r.stdout.strip()


def down_rate(speed):
    """The ↓ figure of the live speed ("↓ 1,2 МБ/с ↑ 3 КБ/с"), as a number (0 for none)."""
    m = re.search(r"↓\s*([0-9][0-9\s.,]*)", speed or "")
    if not m:
        return None
    return float(re.sub(r"\s", "", m.group(1)).replace(",", ".") or 0)


def traffic(road, seconds):
    """A download through the tunnel from the kit's HTTP target, paced so that it lasts."""
    return subprocess.Popen(
        ["curl", "-s", "-o", "/dev/null", "--limit-rate", "400k", "--max-time", str(seconds),
         "http://%s/big/%d" % (world.TARGET, 400 * 1024 * seconds * 2)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# The tabs a person walks through, each with the hook that says its content has come.
TABS = (
    ("connect", "nav-connect", "server-tile"),
    ("grid", None, None),
    ("stats", "nav-stats", "stats-tier"),
    ("diagnostics", "nav-logs", None),
    ("logs", "diag-tab-logs", "logs-footer"),
    ("settings", "nav-settings", "settings-version"),
    ("account", "nav-account", "account-name"),
)
# Counts display frames from now on: the view's snapshot shows what the last frame painted, so
# a screen that has just changed is shot only after a few more frames.
COUNT_FRAMES = ("window.__framesSince = 0; const f = () => { if (++window.__framesSince < 4) "
                "requestAnimationFrame(f); }; requestAnimationFrame(f); return true;")
SETTLED = ("return window.__framesSince >= 4 && document.getAnimations().every(a => "
           "a.playState !== 'running' || !isFinite(a.effect.getComputedTiming().endTime));")


def shoot(wd, path):
    """A screenshot once the screen has painted and its fades and transitions have ended (the
    spinners run on)."""
    wd.script(COUNT_FRAMES)
    world.wait_until(lambda: wd.script(SETTLED), "the screen settles before %s" % os.path.basename(path), 30)
    return wd.screenshot(path)


def tour(wd, shots, connected_text):
    """Every tab and the grid view in both languages, in the window as it is: Russian, then
    English through the settings' language buttons, then Russian again for the rest of the road."""
    taken = []
    for lang, other in (("ru", "en"), ("en", "ru")):
        for i, (name, nav, hook) in enumerate(TABS, 1):
            if name == "grid":
                wd.click("view-toggle")
                world.wait_until(lambda: wd.script("return !!document.querySelector('.server-list.grid');"),
                                 "the grid view", 10)
            else:
                wd.click(nav)
                if hook is None:
                    world.wait_until(lambda: wd.count("diag-net") or wd.count("diag-unavailable"),
                                     "the diagnostics picture", 20)
                else:
                    world.wait_until(lambda: wd.count(hook), "the %s tab" % name, 20)
            path = os.path.join(shots, "tab-%s-%d-%s.png" % (lang, i, name))
            shoot(wd, path)
            taken.append(path)
            if name == "grid":
                wd.click("view-toggle")
        wd.click("nav-settings")
        wd.click("lang-" + other)
        wd.click("nav-connect")
    world.wait_until(lambda: wd.text("status-text") == connected_text, "the connect tab reads connected again", 20)
    check(all(os.path.getsize(p) > 0 for p in taken) and len(taken) == 2 * len(TABS),
          "a screenshot of every tab and of the grid view in both languages", taken)


def reopen(road, wd):
    """The window goes away while the tunnel runs and a new one starts: the engine keeps the
    session, and the new window finds the engine and shows the session connected. Returns the
    new window's session."""
    wd.close()
    road.stop_window()
    time.sleep(1)
    check(len(road.core_pids()) == 1, "the session runs on in the engine without a window", road.core_pids())
    check(road.node_carried(world.TARGET), "the tunnel still carries traffic without a window")
    road.start_window(["WebKitWebDriver", "--port=%d" % world.WEBDRIVER_PORT])
    wd = Session(world.WEBDRIVER_PORT, road.product, ["--automation"])
    # The test's keyring lives as long as its bus: a new bus may mean signing in again, which the
    # mock approves.
    shown = world.wait_until(lambda: wd.text("status-text") or wd.text("signin-code"), "the new window's page", 60)
    if shown == wd.text("signin-code"):
        road.approve(shown)
    try:
        world.wait_until(lambda: wd.text("status-text") == TEXT["connected"], "the new window shows the session", 60)
    except AssertionError:
        pass
    check(wd.text("status-text") == TEXT["connected"], "a new window shows the session that ran on in the engine",
          wd.text("status-text"))
    return wd


def walk(road, wd, shots, approve=True, tabs=True, reopen_window=False):
    """The road through the window; with approve=False the mock approves the code on its own,
    with tabs=False the tour of every tab is left out, with reopen_window the window goes away
    and comes back while the tunnel runs. Returns the window's WebDriver session."""
    # The machine has no Russian locale to hand WebKit: the page's own language setting (a
    # user's choice in the settings) is written once and the page starts again.
    world.wait_until(lambda: wd.script("return document.readyState;") == "complete", "the page loads", 60)
    wd.script("localStorage.setItem('pelbux_lang', 'ru'); location.reload();")
    time.sleep(0.5)
    world.wait_until(lambda: wd.script("return document.readyState;") == "complete", "the page reloads", 60)

    # 1. Signed out: the code, and the QR of the verification address with it.
    code = world.wait_until(lambda: wd.text("signin-code"), "the sign-in screen shows a code", 60)
    check(re.fullmatch(r"ABCD-\d{4}", code) is not None, "the sign-in screen shows the mock's user code", code)
    check(wd.count("signin-qr") == 1, "the sign-in screen shows a QR code")
    # The screen fades in: on a loaded machine the first screenshot can still catch it half
    # drawn, so the code is read again until it reads or the time is up.
    deadline = time.time() + 20
    while True:
        time.sleep(1)
        png = wd.screenshot(os.path.join(shots, "1-signin.png"))
        read = qr_text(png)
        if read is None or read or time.time() > deadline:
            break
    if read is None:
        print("note zbarimg is not installed: the QR code is not read back from the screenshot")
    else:
        check(read == "%s?user_code=%s" % (VERIFICATION_URL, code), "the QR code in the screenshot reads "
              "the verification address with the code", read)
    asks = [e for e in road.mock_log_entries() if e["path"] == "/auth/device/code"]
    check(len(asks) >= 1 and asks[0]["method"] == "POST" and asks[0]["port"] == "primary",
          "the page asked POST /auth/device/code of the first base", asks)

    # 2. The mock approves; the page takes the token, the profile and the account data.
    device = road.approve(code) if approve else road.device_code(code)
    world.wait_until(lambda: wd.count("server-tile") >= 1, "the server list appears", 60)
    check(wd.count("server-tile") == 1, "the list shows the mock's one server", wd.text("server-list"))
    check(wd.text("status-text") == TEXT["disconnected"], "the connect screen reads disconnected",
          wd.text("status-text"))
    time.sleep(1)
    wd.screenshot(os.path.join(shots, "2-servers.png"))
    log = road.mock_log_entries()
    token = "Bearer tok-" + device
    profile = [e for e in log if e["path"] == "/api/user/profile"]
    check(profile and all(e["authorization"] == token for e in profile),
          "the profile is asked with the handed-out token", profile)

    # 3. Connect through the engine (root, behind its socket; the window is the user's): the
    # page hears the connect's stages as the engine's events.
    wd.script("window.__stages = []; "
              "return window.__PELBUX__.listen('vpn-stage', (e) => window.__stages.push(e.payload ?? e));")
    clicked = time.monotonic()
    wd.click("connect-button")
    world.wait_until(lambda: wd.text("status-text") == TEXT["connected"] or wd.text("notice-error"),
                     "the connect ends", 90)
    print("     from the click to the connect's end: %.2f s" % (time.monotonic() - clicked))
    if not check(wd.text("status-text") == TEXT["connected"], "the connect screen reads \"Подключено\"",
                 (wd.text("status-text"), wd.text("notice-error"))):
        wd.screenshot(os.path.join(shots, "3-connect-failed.png"))
        return wd
    wd.screenshot(os.path.join(shots, "3-connected.png"))
    now = road.now()
    check("0.0.0.0/1 dev pelbux0" in now["routes"] and "128.0.0.0/1 dev pelbux0" in now["routes"],
          "the split routes go into the device", now["routes"])
    check("%s via 192.168.150.1" % world.NODE in now["routes"], "the node is kept outside the tunnel",
          now["routes"])
    check(now["resolv"] == TUNNEL_RESOLV, "the resolver file holds the tunnel's servers", now["resolv"])
    cores = road.core_pids()
    check(len(cores) == 1, "one core runs, started from its place in the installation (%s)" % road.core, cores)
    link = road.kit.run(road.kit.client, ["ip", "-o", "link", "show", "pelbux0"], check=False).stdout
    check(",UP" in link, "the core's device pelbux0 is up", link)
    logs = wd.script("return window.__PELBUX__.invoke('get_vpn_logs');") or []
    check(any("proxy/tun: pelbux0 up" in l for l in logs), "the core's own log reached the product's log",
          logs[-20:])
    stages = wd.script("return window.__stages;") or []
    check(len(stages) >= 1, "the page heard the connect's stages from the engine", stages)
    procs = road.window_uids()
    check(procs and all(u == world.USER_UID for _, u in procs),
          "the window and its WebKit processes run as the desktop user", procs)

    # 3b. The log export: the engine's log text, written by the window as the user where the
    # save dialog (zenity here) chose.
    chosen = os.path.join(road.env()["HOME"], "pelbux-export.txt")
    saved = wd.script("return window.__PELBUX__.invoke('export_vpn_logs');")
    check(saved == chosen, "the export answers the chosen path", saved)
    st = os.stat(chosen) if os.path.exists(chosen) else None
    check(st is not None and st.st_uid == world.USER_UID, "the exported file is the user's",
          st and (st.st_uid, oct(st.st_mode)))
    text = open(chosen, errors="replace").read() if st else ""
    check("proxy/tun: pelbux0 up" in text, "the exported file holds the session log", text[-300:])

    # 3c. Lockdown turns launch at login on: the engine keeps the mode, the window writes the
    # user's autostart entry (the engine writes into no home). Then back to off.
    autostart = os.path.join(road.env()["XDG_CONFIG_HOME"], "autostart")
    wd.script("return window.__PELBUX__.invoke('ks_set_mode', {mode: 'lockdown'});")
    mode = wd.script("return window.__PELBUX__.invoke('ks_get_mode');") or {}
    entries = [os.path.join(autostart, n) for n in os.listdir(autostart)] if os.path.isdir(autostart) else []
    check(mode.get("mode") == "lockdown" and len(entries) == 1 and os.stat(entries[0]).st_uid == world.USER_UID,
          "lockdown in the engine, and the user's autostart entry written by the window", (mode, entries))
    wd.script("return window.__PELBUX__.invoke('ks_set_mode', {mode: 'off'});")

    # 4. Traffic through the tunnel: the live speed counts.
    world.wait_until(lambda: wd.text("status-speed"), "the live speed is shown", 20)
    idle = down_rate(wd.text("status-speed"))
    rates = []
    # Now and then a download through the real core's TUN inbound stalls from its start (the
    # data-path bench's README counts them); a second download then shows whether the figure
    # counts at all.
    for attempt in range(2):
        dl = traffic(road, 12)
        try:
            deadline = time.monotonic() + 12
            while time.monotonic() < deadline and not (len(rates) >= 3 and max(r or 0 for r in rates) > 0):
                time.sleep(1.5)
                rates.append(down_rate(wd.text("status-speed")))
            wd.screenshot(os.path.join(shots, "4-traffic.png"))
        finally:
            dl.kill()
            dl.wait()
        if any(r and r > 0 for r in rates):
            break
        print("note the download moved nothing the live speed saw (%s); once more" % rates)
    check(idle is not None, "the live speed reads a figure", wd.text("status-speed"))
    check(any(r and r > 0 for r in rates), "the live speed counts while traffic flows", (idle, rates))
    check(road.node_carried(world.TARGET), "the node carried the download")
    timer = wd.text("status-timer")
    check(timer is not None and re.search(r"\d", timer), "the connected time is shown", timer)

    # 4b. Every tab and the grid view in both languages, while the tunnel runs.
    if tabs:
        tour(wd, shots, TEXT["connected"])

    # 4c. The window away and back while the tunnel runs.
    if reopen_window:
        wd = reopen(road, wd)
        wd.screenshot(os.path.join(shots, "4c-reopened.png"))

    # 5. Disconnect: the namespace is as it was.
    wd.click("connect-button")
    world.wait_until(lambda: wd.text("status-text") == TEXT["disconnected"], "the disconnect ends", 30)
    wd.screenshot(os.path.join(shots, "5-disconnected.png"))
    world.wait_until(lambda: not road.core_pids(), "the core ends after the disconnect", 10)
    after = road.now()
    diff = {k: (road.before[k], after[k]) for k in road.before if road.before[k] != after[k]}
    check(not diff, "the disconnect restores routes, rules, addresses and the resolver file", diff)

    # 5b. The engine goes away: the window stays, and what the page asks of the tunnel answers
    # that the service is not running; a new engine is found by the window itself.
    if reopen_window:
        road.stop_engine()
        asked = "return window.__PELBUX__.invoke('get_vpn_state').then((r) => 'ok ' + r.running, (e) => String(e));"
        answer = wd.script(asked)
        check(answer and "Служба туннеля PELBUX не запущена" in answer,
              "without an engine the page hears that the service is not running", answer)
        # The window tells the page that its link dropped, well before the 4-s status poll would
        # find it, and again once the new engine answers.
        notice = ("var n = document.querySelector('[data-testid=\"engine-notice\"]');"
                  " return n ? n.dataset.engineLink : '';")
        def notice_shows(state, within):
            try:
                return bool(world.wait_until(lambda: wd.script(notice) == state, "the %s notice" % state, within))
            except AssertionError:
                return False
        check(notice_shows("down", 3), "the page says at once that the service stopped", wd.script(notice))
        road.start_engine()
        check(notice_shows("up", 20), "the page says that the service is back", wd.script(notice))
        try:
            world.wait_until(lambda: wd.script(asked) == "ok false", "the window finds the new engine", 20)
        except AssertionError:
            pass
        check(wd.script(asked) == "ok false", "the window finds the new engine by itself", wd.script(asked))

    # 6. What the page asked of the service.
    log = road.mock_log_entries()
    paths = [(e["method"], e["path"]) for e in log]
    for want in (("POST", "/auth/device/code"), ("POST", "/auth/device/token"), ("GET", "/api/user/profile"),
                 ("GET", "/api/servers"), ("GET", "/api/vpn/keys"), ("GET", "/api/vpn/connect-config")):
        check(want in paths, "the page asked %s %s" % want)
    cc = [e for e in log if e["path"] == "/api/vpn/connect-config"]
    check(cc and all(e["query"].get("server_id") == "e2e" for e in cc),
          "the connect configuration is asked for the chosen server", cc)
    api = [e for e in log if e["path"].startswith("/api/") and e["path"] not in ("/api/echo", "/api/update/check")]
    # A reopened window may have signed in once more: its token is one the mock handed out too.
    tokens = {token} | {"Bearer tok-" + d for d in road.approved}
    check(all(e["authorization"] in tokens for e in api), "every account request carries a handed-out token",
          [e for e in api if e["authorization"] not in tokens])
    return wd


def keep_real_core_output(road, wd, shots):
    """The product's session log (with the core's own lines) and the node's configuration and
    output, beside the screenshots."""
    if wd is not None:
        try:
            logs = wd.script("return window.__PELBUX__.invoke('get_vpn_logs');") or []
            with open(os.path.join(shots, "client.log"), "w") as f:
                f.write("\n".join(logs) + "\n")
        except AssertionError as e:
            print("note the session log could not be read: %s" % e)
    for src, name in ((getattr(road, "node_log", None), "node.log"),
                      (getattr(getattr(road, "real", None), "config", None), "node.json")):
        if src and os.path.exists(src):
            shutil.copy(src, os.path.join(shots, name))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--real-core")
    a = ap.parse_args()
    real = None
    if a.real_core:
        world.netkit.skip_unless_able()
        real = world.real_node.core_dir_or_skip(os.path.realpath(a.real_core))
    for prog, why in (("xvfb-run", "Xvfb (xvfb-run)"), ("dbus-run-session", "D-Bus (dbus-run-session)"),
                      ("WebKitWebDriver", "WebKitWebDriver (webkit2gtk-driver)"), ("node", "Node.js"),
                      ("curl", "curl")):
        if not shutil.which(prog):
            world.skip(why)
    shots = os.path.join(os.path.realpath(a.results), "whole-road-realcore" if real else "whole-road")
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    road = world.Road(a.build, shots, tag="wrc" if real else "wr", real_core=real)
    wd = None
    try:
        road.up()
        road.start_window(["WebKitWebDriver", "--port=%d" % world.WEBDRIVER_PORT])
        wd = Session(world.WEBDRIVER_PORT, road.product, ["--automation"])
        rect = wd.window_rect()
        check((rect["width"], rect["height"]) == (420, 680), "the window is 420 × 680", rect)
        check(wd.script("return document.title;") == "PELBUX", "the page is titled PELBUX")
        wd = walk(road, wd, shots, tabs=not real, reopen_window=not real)
    except AssertionError as e:
        check(False, str(e))
        if wd is not None:
            try:
                wd.screenshot(os.path.join(shots, "failed.png"))
            except AssertionError:
                pass
    finally:
        if real:
            keep_real_core_output(road, wd, shots)
        if wd is not None:
            wd.close()
        if FAILURES:
            for path in (road.gui_log, road.mock_log):
                print("---- " + os.path.basename(path))
                try:
                    print(open(path, errors="replace").read()[-6000:])
                except OSError:
                    pass
        road.close()
    print("screenshots in %s" % shots)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
