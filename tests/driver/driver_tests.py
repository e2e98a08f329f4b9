"""Black-box tests of the command surface through pelbux-driver.

usage: driver_tests.py DRIVER CASE   (CASE "all" runs every case)
"""
import glob
import os
import shutil
import socket
import sys

from harness import MARKERS, Driver, call, connect_args, tmpdir

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


LAN_TEXT = "Раздача доступна только в мобильном приложении"
CONNECT_FAILED = ("Не удалось подключиться. Попробуйте ещё раз, а если ошибка повторяется — "
                  "пришлите логи в поддержку.")
FULL_TUNNEL = "Полный туннель не поддерживается на этой системе."
CANCELLED = "Подключение отменено."
WRITE_FAILED = "Не удалось сохранить файл журнала. Выберите другую папку и попробуйте снова."
# Commands still without a body (none now; the check stays for any that come).
UNIMPLEMENTED = {}


@case
def names_and_routing(d):
    r = d.run([call(1, "no_such_command"), call(2, "GET_ARCH"), call(3, "get_arch "),
               call(4, "plugin:app|version"), call(5, "plugin:window|title"),
               call(6, "plugin:event|listen", {"event": "vpn-stage"}),
               call(7, "plugin:event|unlisten", {"event": "vpn-stage", "eventId": 1}),
               call(8, "plugin:window|minimize"), call(9, "get_arch")])
    for i in (1, 2, 3):
        assert "not found" in r.error(i), r.dump()
    assert "not allowed" in r.error(4)
    assert "unimplemented" in r.error(5)
    assert isinstance(r.value(6), int)
    assert r.value(7) is None
    assert r.value(8) is None and {"window": "minimize"} in r.lines
    assert r.value(9) == "x86_64"
    assert r.rc == 0


@case
def argument_errors(d):
    bad = [
        ("set_tray_status", {}, "text"),
        ("set_tray_status", {"text": 5}, "text"),
        ("connect_vpn", connect_args(port=70000), "xrayPort"),
        ("connect_vpn", connect_args(port="443"), "xrayPort"),
        ("connect_vpn", connect_args(port=-1), "xrayPort"),
        ("connect_vpn", connect_args(viaRu="yes"), "viaRu"),
        ("set_lan_share", {"port": "8080"}, "port"),
        ("set_lan_share", {"port": 1.5}, "port"),
        ("open_external_browser", {}, "url"),
        ("toggle_autostart", {"enable": "true"}, "enable"),
        ("set_excluded_apps", {"packages": ["a", 1]}, "packages"),
        ("set_kill_switch", {}, "enabled"),
        ("install_update", {"url": None}, "url"),
        ("set_manual_rung", {"rung": "2"}, "rung"),
        ("probe_server", {"host": "h", "port": 65536}, "port"),
        ("secret_set_token", {}, "token"),
    ]
    inputs = [call(i, cmd, args) for i, (cmd, args, _) in enumerate(bad, 1)]
    inputs.append(call(100, "get_vpn_logs"))
    r = d.run(inputs, "--fake-engine", "ok")
    for i, (cmd, _, key) in enumerate(bad, 1):
        text = r.error(i)
        assert cmd in text and key in text, f"{cmd}: {text}"
        assert not any(m in text.lower() for m in MARKERS), f"{cmd}: {text}"
    # A rejected connect_vpn never got as far as its log line; nothing tore anything down.
    assert r.value(100) == []
    assert not r.having("teardown") and not r.having("tray_tooltip")


@case
def arguments_that_are_not_an_object(d):
    # Arguments are one object or none: anything else is refused before the body runs, for
    # commands with arguments and without, on either side. Nothing acts: no log line, no
    # teardown, the log not cleared, the tooltip not set.
    bad = [("disconnect_vpn", 5), ("clear_vpn_logs", "x"), ("get_vpn_state", [1, 2]),
           ("get_arch", True), ("set_tray_status", ["text"]), ("connect_vpn", 0.5),
           ("ks_set_mode", "lockdown"), ("export_vpn_logs", [])]
    inputs = [call(1, "connect_vpn", connect_args("198.51.100.6"))]
    inputs += [call(10 + i, cmd, args) for i, (cmd, args) in enumerate(bad)]
    inputs += [call(90, "get_arch", None), {"id": 91, "cmd": "get_vpn_status", "args": None},
               call(92, "get_vpn_logs")]
    r = d.run(inputs, "--fake-engine", "ok")
    for i, (cmd, _) in enumerate(bad):
        text = r.error(10 + i)
        assert text == "invalid args for command `%s`: expected an object or null" % cmd, text
        assert not any(m in text.lower() for m in MARKERS), text
    # No arguments and null arguments are both "none".
    assert r.value(90) == "x86_64" and r.value(91) is True
    logs = r.value(92)
    assert len(logs) == 1 and logs[0].endswith("] [desktop] Запрос на подключение к 198.51.100.6:443"), logs
    assert not r.having("teardown") and not r.having("tray_tooltip")


@case
def disconnect_during_connect(d):
    # A disconnect while a connect is still bringing its session up cancels it: the session it
    # made is torn down before the disconnect answers, the connect answers that it was
    # cancelled, and nothing stays connected. Meanwhile the state says "starting".
    r = d.run([call(1, "connect_vpn", connect_args("slow.example", "S"), nowait=True),
               {"sleep_ms": 300}, call(2, "get_vpn_state"),
               call(3, "disconnect_vpn"), call(4, "get_vpn_state"), call(5, "get_connected_server")],
              "--fake-engine", "ok")
    during = r.value(2)
    assert during["starting"] is True and during["running"] is False and during["connected"] is False
    assert r.index({"teardown": "slow.example"}) < r.index(r.answer(3)) and r.value(3) is None
    assert r.error(1) == CANCELLED and r.kind(1) == "ConnectCancelled"
    after = r.value(4)
    assert (after["starting"], after["running"], after["connected"]) == (False, False, False)
    assert r.value(5) is None and len(r.having("teardown")) == 1

    # A later connect cancels the earlier one the same way and then connects.
    r = d.run([call(1, "connect_vpn", connect_args("slow.example", "S"), nowait=True),
               {"sleep_ms": 300}, call(2, "connect_vpn", connect_args("198.51.100.7", "B")),
               call(3, "get_connected_server"), call(4, "get_vpn_state")], "--fake-engine", "ok")
    assert r.error(1) == CANCELLED
    assert r.index({"teardown": "slow.example"}) < r.index(r.answer(2)) and r.value(2) is None
    assert r.value(3) == "B" and r.value(4)["connected"] is True and r.value(4)["running"] is True


@case
def exit_during_connect(d):
    # A close (nothing is connected yet) and the tray's quit while a connect runs: the connect is
    # cancelled and its session torn down before the program ends.
    for exit_input in ({"window_event": "close_requested"}, {"tray_menu": "quit"}):
        r = d.run([call(1, "connect_vpn", connect_args("slow.example"), nowait=True),
                   {"sleep_ms": 300}, exit_input, call(2, "get_arch")], "--fake-engine", "ok")
        assert r.index({"teardown": "slow.example"}) < r.index({"exit": 0}), (exit_input, r.dump())
        assert len(r.having("teardown")) == 1
        assert r.rc == 0 and not [l for l in r.lines if l.get("id") == 2]


@case
def fixed_answers(d):
    fixed = [
        ("get_arch", None, "x86_64"), ("is_tv", {}, False), ("is_battery_exempt", {}, True),
        ("request_battery_exemption", {}, False), ("are_notifications_enabled", {}, True),
        ("open_notification_settings", {}, None), ("open_vpn_settings", {}, None),
        ("get_kill_switch", {}, False), ("set_kill_switch", {"enabled": True}, None),
        ("get_boot_autostart", {}, False), ("set_boot_autostart", {"enabled": False}, None),
        ("clear_connect_intent", {}, False), ("get_pending_tile_connect", {}, False),
        ("get_pending_deep_link", {}, None), ("list_installed_apps", {}, []),
        ("get_excluded_apps", {}, []), ("set_excluded_apps", {"packages": ["com.a"]}, None),
        ("get_vpn_connected_since", {}, None), ("cancel_update", {}, False),
        ("get_vpn_status", {}, False), ("get_connected_server", {}, None),
    ]
    failing = [
        ("get_lan_share", {}, LAN_TEXT), ("regenerate_lan_share_credentials", {}, LAN_TEXT),
        ("set_lan_share", {}, LAN_TEXT),
        ("set_lan_share", {"enabled": True, "authEnabled": None, "port": 8080, "applyNow": False},
         LAN_TEXT),
        ("open_external_browser", {"url": "https://example.test/"}, "Not supported on desktop"),
    ]
    inputs = [call(i, c, a) for i, (c, a, _) in enumerate(fixed, 1)]
    inputs += [call(100 + i, c, a) for i, (c, a, _) in enumerate(failing, 1)]
    inputs += [call(200 + i, c, a) for i, (c, a) in enumerate(UNIMPLEMENTED.items(), 1)]
    inputs += [call(300, "open_oem_autostart_settings"), call(301, "get_arch"),
               call(302, "get_vpn_logs"), call(303, "tunnel_traffic")]
    r = d.run(inputs)
    for i, (c, _, v) in enumerate(fixed, 1):
        assert r.value(i) == v, f"{c}: {r.answer(i)}"
    for i, (c, _, t) in enumerate(failing, 1):
        assert r.error(100 + i) == t, f"{c}: {r.answer(100 + i)}"
    for i, c in enumerate(UNIMPLEMENTED, 1):
        assert r.error(200 + i) == f"{c} unimplemented", r.answer(200 + i)
    oem = r.value(300)
    assert list(oem.items()) == [("opened", False), ("vendor", ""), ("screen", ""),
                                 ("manufacturer", ""), ("model", "")], oem
    assert r.value(301) == "x86_64"
    assert r.value(302) == []  # the fixed answers write no log line
    # No TUN device here: the traffic counters answer null, not a failure.
    assert r.value(303) is None


RUNG_ERROR = ("invalid args `rung` for command `set_manual_rung`: expected an integer from 0 to "
              "4294967295 or null")


@case
def diagnostics_commands(d):
    # Without a session there is no snapshot: null, before and after a pin and a disconnect.
    accepted = [{"rung": 2}, {"rung": 0}, {"rung": 4294967295}, {"rung": None}, {}, None]
    refused = [{"rung": -1}, {"rung": 4294967296}, {"rung": 2.0}, {"rung": 1e0}, {"rung": "2"},
               {"rung": True}, {"rung": [2]}]
    inputs = [call(1, "get_diagnostics")]
    inputs += [call(10 + i, "set_manual_rung", a) for i, a in enumerate(accepted)]
    inputs += [call(50 + i, "set_manual_rung", a) for i, a in enumerate(refused)]
    # Arguments that are not an object at all are refused as such (the pin stays as it was).
    inputs += [call(70, "set_manual_rung", []), call(71, "set_manual_rung", "x")]
    inputs += [call(90, "get_diagnostics", {"anything": 1}), call(91, "connect_vpn", connect_args()),
               call(92, "get_diagnostics"), call(93, "disconnect_vpn"), call(94, "get_diagnostics")]
    r = d.run(inputs, "--fake-engine", "ok")
    assert r.value(1) is None
    for i, a in enumerate(accepted):
        assert r.value(10 + i) is None, (a, r.answer(10 + i))
    for i, a in enumerate(refused):
        assert r.error(50 + i) == RUNG_ERROR, (a, r.answer(50 + i))
    for i in (70, 71):
        assert r.error(i) == "invalid args for command `set_manual_rung`: expected an object or null"
    assert r.value(90) is None and r.value(92) is None and r.value(94) is None


@case
def connect_and_disconnect(d):
    r = d.run([
        call(1, "get_vpn_state"),
        call(2, "connect_vpn", connect_args("198.51.100.1", "A")),
        call(3, "get_vpn_status"), call(4, "get_vpn_state"), call(5, "get_connected_server"),
        call(6, "connect_vpn", connect_args("198.51.100.2", "B", authToken="secret-token",
                                            viaRu=True, configRev="r9", connectConfig="{}",
                                            configSource="cache")),
        call(7, "get_connected_server"),
        call(8, "disconnect_vpn"),
        call(9, "get_vpn_status"), call(10, "get_connected_server"),
        call(11, "disconnect_vpn"),
        call(12, "get_vpn_logs"),
    ], "--fake-engine", "ok", "--clock", "0")
    keys = ["running", "starting", "health", "sessionSince", "uptimeMs", "reconnects",
            "alwaysOn", "lastError", "desired", "connected", "phoneMode"]
    idle = r.value(1)
    assert list(idle.keys()) == keys
    assert list(idle.values()) == [False, False, None, None, None, 0, "unknown", None, False, False, None]
    assert r.value(2) is None
    assert r.value(3) is True
    running = r.value(4)
    assert list(running.keys()) == keys and running["running"] is True and running["connected"] is True
    # The stand-in engine's session is a direct one.
    assert running["phoneMode"] is False
    assert r.value(5) == "A"
    # The second connect tears the first session down before it answers.
    assert r.index({"teardown": "198.51.100.1"}) < r.index(r.answer(6))
    assert r.value(6) is None and r.value(7) == "B"
    assert r.index({"teardown": "198.51.100.2"}) < r.index(r.answer(8))
    assert r.value(8) is None and r.value(9) is False and r.value(10) is None
    assert r.value(11) is None and len(r.having("teardown")) == 2
    logs = r.value(12)
    assert logs == [
        "[1970-01-01 00:00:00Z] [desktop] Запрос на подключение к 198.51.100.1:443",
        "[1970-01-01 00:00:00Z] [desktop] Запрос на подключение к 198.51.100.2:443",
        "[1970-01-01 00:00:00Z] [desktop] Запрос на отключение туннеля",
        "[1970-01-01 00:00:00Z] [desktop] Запрос на отключение туннеля",
    ], logs
    assert not any("secret-token" in l for l in logs)


@case
def connect_failure(d):
    r = d.run([
        call(1, "connect_vpn", connect_args("198.51.100.9", "Z")),
        call(2, "get_vpn_state"), call(3, "get_connected_server"), call(4, "get_vpn_logs"),
        {"window_event": "close_requested"},
    ], "--fake-engine", "fail:FullTunnelUnsupported")
    assert r.error(1) == FULL_TUNNEL
    assert r.value(2)["running"] is False and r.value(3) is None
    logs = r.value(4)
    assert logs[0].endswith("] [desktop] Запрос на подключение к 198.51.100.9:443")
    assert len(logs) == 2 and "] [tech] " in logs[1], logs
    # Nothing is connected, so closing the window ends the program.
    assert r.lines[-1] == {"exit": 0} and r.rc == 0 and not r.having("teardown")

    r = d.run([call(1, "connect_vpn", connect_args())], "--fake-engine", "fail:ConnectFailed")
    assert r.error(1) == CONNECT_FAILED
    # The failure line carries the error's kind after the text; a line without a kind has none.
    line = r.answer(1)
    assert list(line) == ["id", "ok", "error", "kind"] and line["kind"] == "ConnectFailed", line
    r = d.run([call(1, "connect_vpn", connect_args())], "--fake-engine", "fail:FullTunnelUnsupported")
    assert r.kind(1) == "FullTunnelUnsupported"
    r = d.run([call(1, "no_such_command")])
    assert list(r.answer(1)) == ["id", "ok", "error"], r.answer(1)


@case
def logs_and_export(d):
    tmp = tmpdir()
    target = os.path.join(tmp, "export.txt")
    script = [
        call(1, "export_vpn_logs"),
        {"tech_log": "первая"}, {"xray_line": "core 1"}, {"xray_line": "core 2"},
        call(2, "get_vpn_logs"), call(3, "export_vpn_logs"),
    ]
    r = d.run(script, "--clock", "951782400", "--save-dialog", f"path:{target}")
    assert r.error(1) == "Нет логов для экспорта" and r.kind(1) == "NoLogs"
    assert r.index(r.answer(1)) < r.index(r.having("save_dialog")[0])  # no dialog for nothing
    expected = ["[2000-02-29 00:00:00Z] [tech] первая", "", "[desktop] ═══ СЫРОЙ ЖУРНАЛ XRAY ═══",
                "core 1", "core 2"]
    assert r.value(2) == expected
    dialog = r.having("save_dialog")
    # Without the page's language the filter is named in English; the dialog opens in the
    # user's documents directory, else the home (an absolute directory either way).
    start = dialog[0]["save_dialog"].pop("start_dir")
    assert os.path.isabs(start) and os.path.isdir(start), start
    assert dialog == [{"save_dialog": {"default_name": "pelbux-logs-951782400.txt",
                                       "filters": [["Text", ["txt", "log"]]]}}], dialog
    assert r.value(3) == target
    with open(target, "rb") as f:
        assert f.read() == "\n".join(expected).encode()

    # The page's language names the filter.
    r = d.run([{"tech_log": "x"}, call(1, "export_vpn_logs", {"locale": "ru"}),
               call(2, "export_vpn_logs", {"locale": "en"})])
    assert [x["save_dialog"]["filters"][0][0] for x in r.having("save_dialog")] == ["Текст", "Text"]

    r = d.run([{"tech_log": "x"}, call(1, "export_vpn_logs"), call(2, "clear_vpn_logs"),
               call(3, "get_vpn_logs"), call(4, "export_vpn_logs")], "--clock", "-100")
    assert r.error(1) == "Отменено" and r.kind(1) == "Cancelled"  # the dialog's default answer
    assert r.having("save_dialog")[0]["save_dialog"]["default_name"] == "pelbux-logs-0.txt"
    assert r.value(2) is None and r.value(3) == [] and r.error(4) == "Нет логов для экспорта"
    assert len(r.having("save_dialog")) == 1

    missing = os.path.join(tmp, "no-such-dir", "x.txt")
    r = d.run([{"tech_log": "x"}, call(1, "export_vpn_logs"), call(2, "get_vpn_logs")],
              "--save-dialog", f"path:{missing}")
    assert r.error(1) == WRITE_FAILED and r.kind(1) == "ExportWriteFailed"
    assert r.value(2)[-1].endswith(f"[tech] журнал не сохранён в {missing}: No such file or directory")
    assert not os.path.exists(missing)

    r = d.run([{"tech_log": "x"}, call(1, "export_vpn_logs"), call(2, "get_vpn_logs")],
              "--save-dialog", "unavailable")
    assert r.error(1) == WRITE_FAILED
    assert "[tech] " in r.value(2)[-1] and len(r.value(2)) == 2


@case
def second_instance_links(d):
    table = [
        (["pelbux", "pelbux://"], "pelbux://"),
        (["pelbux"], None),
        (["pelbux", "--hidden", "https://example.test/"], None),
        (["pelbux", "pelbux://auth?token=a%2Fb%20c"], "pelbux://auth?token=a%2Fb%20c"),
        (["pelbux", "PELBUX://auth?token=1"], None),
        (["pelbux", "pelbux://auth?token=a b"], None),
        (["pelbux", "pelbux://auth?t=\"x\""], None),
        (["pelbux", "pelbux://auth?t={x}"], None),
        (["pelbux", "pelbux://auth?t=ключ"], None),
        (["pelbux", "pelbux://bad<", "pelbux://good"], None),
    ]
    for argv, link in table:
        r = d.run([{"second_instance": argv}, call(1, "get_vpn_logs")])
        events = r.having("event")
        if link is None:
            assert events == [], (argv, events)
        else:
            assert events == [{"event": "deep-link-auth", "payload": link}], (argv, events)
        windows = r.having("window")
        assert windows == [{"window": "show"}, {"window": "focus"}], (argv, windows)
        if events:
            assert r.index(events[0]) < r.index(windows[0])
        assert r.value(1) == []  # nothing of a second start reaches the log


@case
def window_events(d):
    # Connected: the close is prevented and the window hidden; the process goes on.
    r = d.run([call(1, "connect_vpn", connect_args("198.51.100.3")),
               {"window_event": "close_requested"}, call(2, "get_vpn_status"),
               call(3, "disconnect_vpn"), {"window_event": "close_requested"},
               call(4, "get_arch")], "--fake-engine", "ok")
    assert r.value(2) is True
    hide = r.index({"window": "hide"})
    assert r.lines[hide + 1] == {"close_prevented": True}
    assert r.index({"teardown": "198.51.100.3"}) < r.index(r.answer(3))
    # After the disconnect the close quits with 0 and nothing later is read.
    assert r.lines[-1] == {"exit": 0} and r.rc == 0
    assert not [l for l in r.lines if l.get("id") == 4]

    # Destroyed while connected stops the session without an exit of its own.
    r = d.run([call(1, "connect_vpn", connect_args("198.51.100.4")),
               {"window_event": "destroyed"}, call(2, "get_vpn_status"),
               call(3, "get_connected_server")], "--fake-engine", "ok")
    assert {"teardown": "198.51.100.4"} in r.lines and not r.having("exit")
    assert r.value(2) is False
    assert r.value(3) == "Amsterdam"  # the exit steps leave the connected flag alone
    assert r.rc == 0

    # Not connected: a close ends the program at once.
    r = d.run([{"window_event": "close_requested"}, call(1, "get_arch")])
    assert r.lines == [{"exit": 0}] and r.rc == 0


@case
def tray(d):
    r = d.run([call(1, "connect_vpn", connect_args("198.51.100.5")),
               {"tray_menu": "show"},
               {"tray_click": {"button": "left", "state": "down"}},
               {"tray_click": {"button": "right", "state": "up"}},
               {"tray_click": {"button": "middle", "state": "up"}},
               {"tray_menu": "nonsense"},
               {"tray_click": {"button": "left", "state": "up"}},
               {"tray_menu": "quit"}, call(2, "get_arch")], "--fake-engine", "ok")
    windows = r.having("window")
    assert windows == [{"window": "show"}, {"window": "focus"}] * 2, windows
    # Quit while connected: the tunnel goes down before the exit.
    assert r.lines[-2:] == [{"teardown": "198.51.100.5"}, {"exit": 0}] and r.rc == 0

    r = d.run([{"tray_menu": "quit"}])
    assert r.lines == [{"exit": 0}] and r.rc == 0

    # Without a tray nothing answers the tray, and the tooltip command changes nothing.
    r = d.run([{"tray_menu": "quit"}, {"tray_click": {"button": "left", "state": "up"}},
               call(1, "set_tray_status", {"text": "Подключено"})], "--no-tray")
    assert r.value(1) is None and r.lines == [r.answer(1)] and r.rc == 0


@case
def tray_status(d):
    table = [("   ", "PELBUX"), ("  Подключено  ", "Подключено"), ("", "PELBUX"),
             ("\u3000\u00a0Нидерланды · 40 мс\t\n", "Нидерланды · 40 мс"), ("a b", "a b")]
    inputs = [call(i, "set_tray_status", {"text": t}) for i, (t, _) in enumerate(table, 1)]
    inputs.append(call(99, "set_tray_status", {}))
    r = d.run(inputs)
    tips = [l["tray_tooltip"] for l in r.having("tray_tooltip")]
    assert tips == [want for _, want in table], tips
    for i in range(1, len(table) + 1):
        assert r.value(i) is None
    assert "text" in r.error(99)


@case
def autostart_round_trip(d):
    home = tmpdir()
    r = d.run([call(1, "get_autostart_status"), call(2, "toggle_autostart", {"enable": True}),
               call(3, "toggle_autostart", {"enable": True}), call(4, "get_autostart_status")],
              "--config-home", home)
    assert r.value(1) is False and r.value(2) is None and r.value(3) is None
    assert r.value(4) is True
    entries = glob.glob(os.path.join(home, "autostart", "*.desktop"))
    assert len(entries) == 1, entries
    with open(entries[0], encoding="utf-8") as f:
        text = f.read()
    assert text.startswith("[Desktop Entry]") and "Exec=" in text

    # A new process sees the same entry; switching it off removes it.
    r = d.run([call(1, "get_autostart_status"), call(2, "toggle_autostart", {"enable": False}),
               call(3, "get_autostart_status"), call(4, "toggle_autostart", {"enable": False})],
              "--config-home", home)
    assert r.value(1) is True and r.value(2) is None and r.value(3) is False
    assert r.value(4) is None and not os.path.exists(entries[0])

    # A configuration home that cannot be created: the manager's text comes back, not success.
    blocker = os.path.join(home, "file")
    open(blocker, "w").close()
    r = d.run([call(1, "toggle_autostart", {"enable": True})], "--config-home", blocker)
    assert r.error(1), r.dump()


@case
def install_update(d):
    link = "Ссылка на обновление не прошла проверку. Скачайте новую версию с сайта "
    platform = "Автообновление на этой системе не работает. Скачайте новую версию с сайта "
    table = [
        ("http://pelbux.example/u.deb", link), ("HTTPS://pelbux.example/u.deb", link), ("", link),
        ("https://pelbux.example/u.deb", platform), ("https://api.pelbux.example:443/u", platform),
        ("https://pelbux.example.evil.test/u", link), ("https://pelbux.example", link),
    ]
    inputs = [call(i, "install_update", {"url": u}) for i, (u, _) in enumerate(table, 1)]
    inputs += [call(50, "cancel_update"), call(51, "get_vpn_logs")]
    r = d.run(inputs)
    for i, (u, want) in enumerate(table, 1):
        text = r.error(i)
        assert text.startswith(want) and text.endswith("."), (u, text)
    assert r.value(50) is False
    logs = r.value(51)
    assert len(logs) == len(table) and all("] [tech] обновление, " in l for l in logs), logs
    assert not r.having("event")


@case
def secret_store(d):
    r = d.run([call(1, "secret_get_token"), call(2, "secret_set_token", {"token": "tok-123"}),
               call(3, "secret_get_token"), call(4, "secret_clear_token"),
               call(5, "secret_get_token"), call(6, "get_vpn_logs")])
    assert r.value(1) is None and r.value(2) is None and r.value(3) == "tok-123"
    assert r.value(4) is None and r.value(5) is None
    assert not any("tok-123" in l for l in r.value(6))
    # A text of another shape never reaches the store, and the stored token stays.
    bad = ["tok\nX-Injected: 1", "a b", "", "x" * 4097, "tok\r\n"]
    r = d.run([call(1, "secret_set_token", {"token": "kept.token"})] +
              [call(10 + i, "secret_set_token", {"token": t}) for i, t in enumerate(bad)] +
              [call(2, "secret_get_token")])
    for i in range(len(bad)):
        assert r.error(10 + i) == "токен сессии не похож на токен сервиса", r.dump()
    assert r.value(2) == "kept.token"


@case
def nowait_and_end_of_input(d):
    # Calls sent without waiting are still answered before the driver ends.
    r = d.run([{"tech_log": "x"}, call(1, "export_vpn_logs", nowait=True),
               call(2, "toggle_autostart", {"enable": False}, nowait=True),
               {"sleep_ms": 20}, call(3, "get_arch", nowait=True)],
              "--config-home", tmpdir())
    assert r.error(1) == "Отменено" and r.value(2) is None and r.value(3) == "x86_64"
    assert r.rc == 0


@case
def probe_without_the_mark(d):
    # The probe must carry the bypass mark to leave through the uplink while a tunnel is up; a
    # process that may not set it (a desktop user holding both sides) fails the probe instead of
    # measuring whatever the tunnel answers. Root measures.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(0.5)
    port = listener.getsockname()[1]
    args = {"host": "127.0.0.1", "port": port, "sni": None}
    if os.geteuid() == 0:
        r = d.run([call(1, "probe_server", args)])
        assert isinstance(r.value(1)["tcp_ms"], int), r.dump()
        listener.accept()[0].close()
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        print("SKIP (in part): an unprivileged run needs root to start it and setpriv")
        return
    home = tmpdir()
    os.chmod(home, 0o777)
    wrapper = os.path.join(tmpdir(), "as-nobody.sh")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups %s "$@"\n' % d.path)
    os.chmod(wrapper, 0o755)
    os.chmod(os.path.dirname(wrapper), 0o755)
    r = type(d)(wrapper).run([call(1, "probe_server", args)], "--config-home", home)
    assert r.error(1) == "socket: Operation not permitted", r.dump()
    try:
        listener.accept()
        raise AssertionError("the unmarked probe connected")
    except socket.timeout:
        pass
    listener.close()


def main():
    driver = Driver(sys.argv[1])
    names = list(CASES) if sys.argv[2] == "all" else [sys.argv[2]]
    for name in names:
        CASES[name](driver)
        print(f"ok {name}")


if __name__ == "__main__":
    main()
