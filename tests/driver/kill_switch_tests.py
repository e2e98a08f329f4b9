"""Black-box tests of the kill-switch commands through pelbux-driver and the file they keep.

usage: kill_switch_tests.py DRIVER CASE   (CASE "all" runs every case)
"""
import glob
import os
import shutil
import stat

from harness import MARKERS, Cases, call, tmpdir

case = Cases()

FILE_NAME = "pelbux-ks.json"
KS_FAILED = "Не удалось изменить правила Kill Switch. Проверьте права администратора и повторите."


def ks_file(home):
    """The file under <config home>/<application id>/, or None while it does not exist."""
    found = glob.glob(os.path.join(home, "*", FILE_NAME))
    assert len(found) <= 1, found
    return found[0] if found else None


def file_bytes(home):
    path = ks_file(home)
    assert path, f"no {FILE_NAME} under {home}"
    with open(path, "rb") as f:
        return f.read()


def doc_bytes(mode, hosts=(), resolved=()):
    def arr(items):
        if not items:
            return "[]"
        return "[\n" + ",\n".join(f'    "{i}"' for i in items) + "\n  ]"
    return (f'{{\n  "mode": "{mode}",\n  "hosts": {arr(hosts)},\n  "resolved": {arr(resolved)}\n}}'
            ).encode()


def status(mode):
    return {"mode": mode, "rulesPresent": False, "firewallActive": None}


def autostart_entries(home):
    return glob.glob(os.path.join(home, "autostart", "*.desktop"))


@case
def commands_and_file(d):
    home = tmpdir()
    r = d.run([
        call(1, "ks_get_mode"),
        call(2, "ks_set_mode", {"mode": "Lockdown"}),
        call(3, "ks_set_mode", {"mode": 2}),
        call(4, "ks_set_mode", {}),
        call(5, "ks_tunnel_up", {"hosts": "198.51.100.7"}),
        call(6, "ks_tunnel_up", {"hosts": ["a", 1]}),
        call(7, "get_vpn_logs"),
    ], "--config-home", home, "--clock", "0")
    first = r.value(1)
    assert first == status("off") and list(first) == ["mode", "rulesPresent", "firewallActive"], first
    assert r.error(2) == "неизвестный режим Kill Switch: Lockdown"
    for i, key in ((3, "mode"), (4, "mode"), (5, "hosts"), (6, "hosts")):
        text = r.error(i)
        assert key in text and not any(m in text.lower() for m in MARKERS), (i, text)
    # A text that is not a mode, and rejected arguments, change nothing at all.
    assert r.value(7) == [] and ks_file(home) is None and autostart_entries(home) == []

    r = d.run([
        call(1, "ks_set_mode", {"mode": "standard"}),
        call(2, "ks_tunnel_up", {"hosts": ["  198.51.100.7 ", "198.51.100.7", "", "203.0.113.9"]}),
        call(3, "ks_get_mode"),
        call(4, "get_vpn_logs"),
    ], "--config-home", home, "--clock", "0")
    assert r.value(1) is None and r.value(2) is None and r.value(3) == status("standard")
    assert r.value(4) == ["[1970-01-01 00:00:00Z] [ks] режим: standard"], r.value(4)
    want = doc_bytes("standard", ["198.51.100.7", "203.0.113.9"], ["198.51.100.7", "203.0.113.9"])
    assert file_bytes(home) == want, file_bytes(home)
    path = ks_file(home)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
    assert autostart_entries(home) == []  # only lockdown switches launch at login on

    # The tunnel going down never writes the file.
    before = os.stat(path)
    r = d.run([call(1, "ks_tunnel_down"), call(2, "ks_tunnel_down"), call(3, "ks_get_mode")],
              "--config-home", home)
    assert r.value(1) is None and r.value(2) is None and r.value(3) == status("standard")
    after = os.stat(path)
    assert file_bytes(home) == want and (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


@case
def lockdown_switches_autostart_on(d):
    home = tmpdir()
    r = d.run([
        call(1, "get_autostart_status"),
        call(2, "ks_set_mode", {"mode": "lockdown"}),
        call(3, "get_autostart_status"),
        call(4, "ks_get_mode"),
        call(5, "get_vpn_logs"),
    ], "--config-home", home, "--clock", "0")
    assert r.value(1) is False and r.value(2) is None and r.value(3) is True
    assert r.value(4) == status("lockdown")
    assert r.value(5) == ["[1970-01-01 00:00:00Z] [ks] режим: lockdown"], r.value(5)
    assert len(autostart_entries(home)) == 1
    assert file_bytes(home) == doc_bytes("lockdown")

    # Launch at login switched off by hand stays off on later mode changes other than lockdown.
    r = d.run([call(1, "toggle_autostart", {"enable": False}),
               call(2, "ks_set_mode", {"mode": "off"}), call(3, "get_autostart_status")],
              "--config-home", home)
    assert r.value(2) is None and r.value(3) is False

    # A failing launch-at-login manager (a file where its directory belongs) does not fail the
    # mode change, which its own file holds.
    home = tmpdir()
    open(os.path.join(home, "autostart"), "w").close()
    r = d.run([call(1, "ks_set_mode", {"mode": "lockdown"}), call(2, "ks_get_mode")],
              "--config-home", home)
    assert r.value(1) is None and r.value(2) == status("lockdown"), r.dump()
    assert file_bytes(home) == doc_bytes("lockdown")


@case
def restart_restores(d):
    home = tmpdir()
    r = d.run([call(1, "ks_set_mode", {"mode": "lockdown"}),
               call(2, "ks_tunnel_up", {"hosts": ["198.51.100.1", "203.0.113.9"]})],
              "--config-home", home)
    assert r.value(1) is None and r.value(2) is None
    saved = doc_bytes("lockdown", ["198.51.100.1", "203.0.113.9"], ["198.51.100.1", "203.0.113.9"])
    assert file_bytes(home) == saved

    # The first command after a start (the page connects at once) already sees the saved state:
    # the lists grow from the restored ones and lockdown is not overwritten with "off".
    r = d.run([call(1, "ks_tunnel_up", {"hosts": ["198.51.100.2"]}), call(2, "ks_get_mode")],
              "--config-home", home)
    assert r.value(1) is None and r.value(2) == status("lockdown")
    assert file_bytes(home) == doc_bytes("lockdown", ["198.51.100.1", "203.0.113.9", "198.51.100.2"],
                                         ["198.51.100.1", "203.0.113.9", "198.51.100.2"])

    # A hand-written file: an address that is not one is dropped; a restored host with blanks is
    # trimmed for its lookup and kept as stored.
    path = ks_file(home)
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"mode":"lockdown","hosts":[" 198.51.100.4 "],"resolved":["198.51.100.3","x.example"]}')
    r = d.run([call(1, "ks_get_mode"), call(2, "ks_tunnel_up", {"hosts": []})], "--config-home", home)
    assert r.value(1) == status("lockdown") and r.value(2) is None
    assert file_bytes(home) == doc_bytes("lockdown", [" 198.51.100.4 "], ["198.51.100.3", "198.51.100.4"])

    # Quitting in lockdown leaves state and file as they are.
    before = file_bytes(home)
    r = d.run([call(1, "ks_tunnel_down"), {"tray_menu": "quit"}], "--config-home", home)
    assert r.lines[-1] == {"exit": 0} and file_bytes(home) == before

    # Unreadable files give the defaults; the file stays until the next change rewrites it.
    for text in ('{"hosts":["h"]}', '{"mode":"lockdown","mode":"lockdown"}', "{", ""):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        r = d.run([call(1, "ks_get_mode")], "--config-home", home)
        assert r.value(1) == status("off"), text
        with open(path, encoding="utf-8") as f:
            assert f.read() == text
    r = d.run([call(1, "ks_set_mode", {"mode": "standard"})], "--config-home", home)
    assert file_bytes(home) == doc_bytes("standard")


@case
def planted_files_answer_at_once(d):
    # Where the file should be: a FIFO (a plain open would wait for a writer for ever, holding
    # the kill-switch lock), a link to /dev/zero (an endless read), a file over 64 KiB. Each is
    # refused at once with the files-damaged error in the technical log; the answer is the
    # default state, and a later change writes a proper file in its place.
    damaged = "Файлы PELBUX недоступны или повреждены. Переустановите приложение."
    for kind in ("fifo", "zero", "huge"):
        home = tmpdir()
        r = d.run([call(1, "ks_set_mode", {"mode": "standard"})], "--config-home", home)
        path = ks_file(home)
        os.remove(path)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "zero":
            os.symlink("/dev/zero", path)
        else:
            with open(path, "w") as f:
                f.write('{"mode":"lockdown","hosts":[' + ",".join(['"h"'] * 20000) + '],"resolved":[]}')
        r = d.run([call(1, "ks_get_mode"), call(2, "get_vpn_logs")], "--config-home", home, timeout=20)
        assert r.value(1) == status("off"), kind
        tech = [l for l in r.value(2) if "pelbux-ks.json" in l]
        assert len(tech) == 1 and "[tech]" in tech[0] and damaged not in tech[0], (kind, r.value(2))
        r = d.run([call(1, "ks_set_mode", {"mode": "lockdown"})], "--config-home", home)
        assert file_bytes(home) == doc_bytes("lockdown"), kind


@case
def unwritable_config_home(d):
    # Nothing can be saved: a mode change answers the kill switch's text with the cause, and the
    # mode stays what the file (none) says, so the next start cannot silently revert it. The
    # hosts of a tunnel-up still hold for this run.
    blocker = os.path.join(tmpdir(), "file")
    open(blocker, "w").close()
    r = d.run([call(1, "ks_set_mode", {"mode": "standard"}),
               call(2, "ks_tunnel_up", {"hosts": ["198.51.100.1"]}),
               call(3, "ks_get_mode"), call(4, "ks_tunnel_down")], "--config-home", blocker)
    err = r.error(1)
    assert err.startswith(KS_FAILED + " (") and "pelbux-ks.json не записан: " in err, err
    assert r.value(2) is None and r.value(3) == status("off")
    assert r.value(4) is None


@case
def full_config_home(d):
    # The settings directory on a file system with no room left (a full disk).
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("SKIP: needs root and unshare for a full file system of its own")
        return
    home = tmpdir()
    wrapper = os.path.join(tmpdir(), "on-a-full-disk.sh")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec unshare -m --propagation private sh -c \'mount -t tmpfs -o size=64k none "$0" && '
                'head -c 1048576 /dev/zero > "$0/fill" 2>/dev/null; exec "$@"\' %s %s "$@"\n' % (home, d.path))
    os.chmod(wrapper, 0o755)
    full = type(d)(wrapper)
    r = full.run([call(1, "ks_set_mode", {"mode": "lockdown"}), call(2, "ks_get_mode")], "--config-home", home)
    err = r.error(1)
    assert err.startswith(KS_FAILED + " (") and "No space left on device" in err, (err, r.dump())
    assert r.value(2) == status("off"), r.dump()


if __name__ == "__main__":
    case.main()
