#!/usr/bin/env python3
"""Phone mode and the latency probe through pelbux-driver in private network namespaces.

    test_phone.py --driver PATH GROUP

Groups: settings, socks, probe, connect. The "phone" is microsocks on the uplink's gateway
(192.168.150.1, a hotspot's address); the test target 1.1.1.1:80 and the TLS servers answer in
the internet namespace. Each group skips (exit 77, with the reason) without root or /dev/net/tun.
"""
import argparse
import json
import os
import shutil
import stat
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "netkit"))
sys.path.insert(0, os.path.join(HERE, "..", "engine"))
import netkit  # noqa: E402
from client import Driver, Files  # noqa: E402

DRIVER = None
check = netkit.check
GATEWAY = "192.168.150.1"
CLIENT_ADDR = "192.168.150.2"
APP_ID = "app.pelbux.desktop"
NOT_SOCKS = "Телефон не ответил как SOCKS5-прокси"


def phone_args(host=GATEWAY, port=1080, username="", password="", enabled=True):
    return {"enabled": enabled, "host": host, "port": port, "username": username,
            "password": password}


def test_args(**kw):
    a = phone_args(**kw)
    del a["enabled"]
    return a


def start_phone(kit, port, user=None, password=None):
    argv = ["microsocks", "-i", GATEWAY, "-p", str(port)]
    if user:
        argv += ["-u", user, "-P", password]
    p = kit.start(kit.internet, argv, out=kit.file("microsocks-%d.log" % port))
    netkit.wait_listening(kit, kit.internet, GATEWAY, port)
    return p


def settings_file(files):
    return os.path.join(files.config_home, APP_ID, "phone-proxy.json")


# ---------------------------------------------------------------------------------------------
def group_settings(kit, files):
    path = settings_file(files)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write('{"enabled":false,"host":"10.0.0.1"}')
    os.chmod(path, 0o644)
    d = Driver(kit, files, DRIVER)
    try:
        ok, v, _ = d.call("get_phone_proxy")
        check(ok and list(v.items()) == [("enabled", False), ("host", "10.0.0.1"), ("port", 1080),
                                         ("username", ""), ("passwordSet", False)],
              "get_phone_proxy reads the file, keys in order", v)
        ok, v, _ = d.call("set_phone_proxy", phone_args(host=" 192.168.43.1 ", username=" вася ",
                                                        password=" пароль "))
        saved = {"enabled": True, "host": "192.168.43.1", "port": 1080, "username": "вася",
                 "passwordSet": True}
        check(ok and v == saved, "set_phone_proxy answers the trimmed record, the password only as set", v)
        ok, v, _ = d.call("get_phone_proxy")
        check(ok and v == saved, "get_phone_proxy does not answer the password either", v)
        raw = open(path, "rb").read()
        check(raw == '{"enabled":true,"host":"192.168.43.1","port":1080,"username":"вася",'
                     '"password":" пароль "}'.encode(), "the file: compact, raw UTF-8, no line end",
              raw)
        # The same login without its password, left out or null: the stored one is kept.
        for what, args in (("left out", {k: v for k, v in phone_args(username="вася ").items()
                                         if k != "password"}),
                           ("null", dict(phone_args(username=" вася"), password=None))):
            ok, v, _ = d.call("set_phone_proxy", dict(args, host="192.168.43.1"))
            check(ok and v == saved and open(path, "rb").read() == raw,
                  "a password %s with the stored login keeps the stored one" % what, v)
        ok, v, _ = d.call("set_phone_proxy", {k: v for k, v in phone_args(username="петя").items()
                                              if k != "password"})
        check(not ok and v == "Логин и пароль заполняются вместе — либо оба, либо ни одного",
              "another login without a password has none", v)
        check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, "the file is 0600 after the save",
              oct(os.stat(path).st_mode))
        for bad, text in ((phone_args(host="8.8.8.8"),
                           "Адрес 8.8.8.8 не принадлежит локальной сети — укажите адрес телефона "
                           "в вашей сети"),
                          (phone_args(username="only"),
                           "Логин и пароль заполняются вместе — либо оба, либо ни одного")):
            ok, v, _ = d.call("set_phone_proxy", bad)
            check(not ok and v == text, "refused: " + text, v)
        check(open(path, "rb").read() == raw, "refusals leave the file as it was")
        ok, v, _ = d.call("set_phone_proxy", {"enabled": True, "host": GATEWAY, "port": 1080.5,
                                              "username": "", "password": ""})
        check(not ok and "port" in v, "a mistyped argument is refused by the dispatcher", v)
        ok, v, _ = d.call("set_phone_proxy", phone_args(enabled=False, host="8.8.8.8", port=0,
                                                        username="x"))
        check(ok and v["host"] == "8.8.8.8" and v["port"] == 0, "a disabled record is stored as is", v)
        logs = d.logs()
        phone_lines = [l for l in logs if "Режим «через телефон»" in l]
        on = ("[desktop] Режим «через телефон» включён: 192.168.43.1:1080, вход по паролю: да "
              "(применится при следующем подключении)")
        check([l.split("] ", 1)[1] for l in phone_lines] == [on] * 3 + [
            "[desktop] Режим «через телефон» выключен (применится при следующем подключении)"],
            "one log line per save", phone_lines)
        check(not any("пароль" in l.split("вход по")[0] for l in logs) and
              not any(" пароль " in l for l in logs), "the password is never logged", logs)
    finally:
        d.close()
    check(not any("пароль" in l for l in d.stderr), "nothing of it on standard error", d.stderr)

    # Without a configuration directory: the temporary directory holds the file.
    no_home = Files(kit)
    no_home.config_home = ""
    d = Driver(kit, no_home, DRIVER, env={"HOME": "", "XDG_CONFIG_HOME": ""})
    try:
        ok, v, _ = d.call("set_phone_proxy", phone_args())
        tmp_file = os.path.join(no_home.tmp, "phone-proxy.json")
        check(ok and os.path.exists(tmp_file) and stat.S_IMODE(os.stat(tmp_file).st_mode) == 0o600,
              "without a configuration directory the file is in TMPDIR", (v, os.listdir(no_home.tmp)))
    finally:
        d.close()


def group_socks(kit, files):
    start_phone(kit, 1080)
    start_phone(kit, 1081, "user", "secret")
    kit.http_target(["1.1.1.1"], port=80)
    d = Driver(kit, files, DRIVER)
    try:
        ok, v, _ = d.call("test_phone_proxy", test_args())
        check(ok and isinstance(v, int) and v >= 0, "the test through microsocks answers ms", v)
        ok, v, _ = d.call("test_phone_proxy", test_args(port=1081, username="user",
                                                        password="secret"))
        check(ok and isinstance(v, int), "the test with a login", v)
        # The page holds no stored password: the test of the stored login takes it from the file.
        ok, v, _ = d.call("set_phone_proxy", phone_args(port=1081, username="user", password="secret"))
        check(ok and v["passwordSet"] is True, "a login saved", v)
        no_password = {k: v for k, v in test_args(port=1081, username="user").items() if k != "password"}
        ok, v, _ = d.call("test_phone_proxy", no_password)
        check(ok and isinstance(v, int), "the test of the saved login without its password", v)
        ok, v, _ = d.call("test_phone_proxy", dict(no_password, username="other"))
        check(not ok and v == "Логин и пароль заполняются вместе — либо оба, либо ни одного",
              "another login does not get the saved password", v)
        cases = [
            (test_args(port=1081, username="user", password="wrong"),
             "Прокси на телефоне не принял логин и пароль"),
            # microsocks with a login refuses a greeting that offers no login at all.
            (test_args(port=1081),
             "Прокси на телефоне отказал в подключении: не совпали способы входа"),
            (test_args(port=1099),
             "Телефон недоступен по адресу 192.168.150.1:1099 (Connection refused)"),
            (test_args(host="8.8.8.8"),
             "Адрес 8.8.8.8 не принадлежит локальной сети — укажите адрес телефона в вашей сети"),
        ]
        for args, text in cases:
            ok, v, _ = d.call("test_phone_proxy", args)
            check(not ok and v == text, "test_phone_proxy: " + text, v)

        ok, v, _ = d.call("detect_phone_gateway")
        check(ok and v == GATEWAY, "the hotspot's gateway is detected", v)
        kit.run(kit.client, ["ip", "route", "replace", "default", "via", "203.0.113.1", "dev",
                             kit.uplink, "onlink"])
        ok, v, _ = d.call("detect_phone_gateway")
        check(ok and v is None, "a public gateway answers null", v)
        kit.run(kit.client, ["ip", "route", "del", "default"])
        ok, v, _ = d.call("detect_phone_gateway")
        check(ok and v is None, "no default route answers null", v)
        kit.run(kit.client, ["ip", "route", "add", "default", "via", GATEWAY])
        logs = d.logs()
        check(not any("secret" in l or "wrong" in l for l in logs), "no password in the log", logs)
    finally:
        d.close()
    check(not any("secret" in l for l in d.stderr), "no password on standard error", d.stderr)


PEER_LOG = r"""
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(16)
print("listening", flush=True)
while True:
    c, a = s.accept(); print("peer", a[0], flush=True); c.close()
"""


def tls_server(kit, crt, key, port, extra):
    argv = ["openssl", "s_server", "-quiet", "-accept", "203.0.113.5:%d" % port, "-cert", crt,
            "-key", key] + extra
    p = kit.start(kit.internet, argv, out=kit.file("s_server-%d.log" % port))
    netkit.wait_listening(kit, kit.internet, "203.0.113.5", port)
    return p


def probe(d, host, port, sni=None):
    ok, v, took = d.call("probe_server", {"host": host, "port": port, "sni": sni})
    return ok, v, took


def group_probe(kit, files):
    crt, key = kit.cert("tls.example")
    tls_server(kit, crt, key, 443, ["-tls1_3"])
    tls_server(kit, crt, key, 8443, ["-tls1_2"])
    # Only a suite the probe does not offer: the server answers with a handshake alert.
    tls_server(kit, crt, key, 9443, ["-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"])
    peer_log = kit.file("peer.log")
    kit.start(kit.internet, [sys.executable, "-c", PEER_LOG, "203.0.113.6", "7000"], out=peer_log)
    netkit.wait_for_text(peer_log, "listening")
    kit.run(kit.internet, ["ip", "route", "add", "blackhole", "198.51.100.200/32"], check=False)

    netkit_bin = os.path.realpath(os.path.join(HERE, "..", "..", "netkit", "bin"))
    ip_log = kit.file("ip.log")
    d = Driver(kit, files, DRIVER, exec_path=netkit_bin + ":/usr/sbin:/usr/bin:/sbin:/bin",
               env={"NK_IP_LOG": ip_log})
    try:
        for port, what in ((443, "TLS 1.3"), (8443, "TLS 1.2")):
            ok, v, _ = probe(d, "203.0.113.5", port, "tls.example")
            check(ok and list(v) == ["tcp_ms", "tls_ms"] and isinstance(v["tcp_ms"], int)
                  and isinstance(v["tls_ms"], int), what + ": both times", v)
        ok, v, _ = probe(d, "203.0.113.5", 9443, "tls.example")
        check(ok and isinstance(v["tcp_ms"], int) and v["tls_ms"] is None,
              "an alert answers tls_ms null", v)
        for sni in (None, "", "   ", "a" * 254):
            ok, v, _ = probe(d, "203.0.113.5", 443, sni)
            check(ok and v["tls_ms"] is None, "no TLS step for sni %r" % (sni and sni[:8]), v)
        ok, v, _ = probe(d, "203.0.113.5", 444)
        check(not ok and v == "connect: Connection refused", "a closed port", v)
        ok, v, took = probe(d, "198.51.100.200", 443)
        check(not ok and v == "timeout" and took >= 1.4, "a silent address: timeout after 1.5 s",
              (v, took))
        ok, v, _ = probe(d, "no-such-name.invalid", 443)
        check(not ok and v.startswith("resolve: "), "an unresolvable name", v)

        ok, v, _ = probe(d, "203.0.113.6", 7000)
        seen = netkit.wait_for_text(peer_log, "peer ")
        check(ok and "peer %s" % CLIENT_ADDR in seen, "the server sees the uplink's address", seen)

        # The 5 s address cache: the probes above ran `ip` once; a probe after 5 s again.
        runs = open(ip_log).read().count("-4 route show default")
        check(runs == 1, "one address lookup serves the probes within 5 s", runs)
        time.sleep(5.2)
        probe(d, "203.0.113.5", 443)
        runs = open(ip_log).read().count("-4 route show default")
        check(runs == 2, "a probe after 5 s looks the address up again", runs)

        # Tunnel-style routes: the split routes into a device that drops everything, and the
        # bypass mark's rule to the uplink's table. The probe must still reach the server.
        c = kit.client
        # A TUN device nobody reads: what enters it is gone.
        kit.run(c, ["ip", "tuntap", "add", "dev", "pelbux0", "mode", "tun"])
        kit.run(c, ["ip", "link", "set", "pelbux0", "up"])
        for net in ("0.0.0.0/1", "128.0.0.0/1"):
            kit.run(c, ["ip", "route", "add", net, "dev", "pelbux0"])
        kit.run(c, ["ip", "route", "add", "default", "via", GATEWAY, "dev", kit.uplink,
                    "table", "100"])
        kit.run(c, ["ip", "rule", "add", "fwmark", "255", "lookup", "100", "prio", "100"])
        time.sleep(5.2)  # a fresh address lookup, with the tunnel's routes in place
        ok, v, _ = probe(d, "203.0.113.6", 7000)
        # The server writes its line once it has accepted the connection, which on a busy
        # machine can be a moment after the probe's answer.
        deadline = time.monotonic() + 10
        seen = open(peer_log).read()
        while ok and seen.count("peer %s" % CLIENT_ADDR) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
            seen = open(peer_log).read()
        check(ok and seen.count("peer %s" % CLIENT_ADDR) == 2,
              "with the tunnel's routes the probe leaves through the uplink", (v, seen))
        r = kit.run(c, ["ip", "route", "get", "203.0.113.6"])
        check("pelbux0" in r.stdout, "(unmarked traffic would enter the tunnel)", r.stdout)
    finally:
        d.close()


def group_connect(kit, files):
    start_phone(kit, 1080, "user", "secret")
    path = settings_file(files)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(phone_args(username="user", password="secret"), f)
    d = Driver(kit, files, DRIVER)
    try:
        args = {"serverHost": "node.invalid", "serverName": "Test node",
                "serverDomain": "node.example", "xrayPort": 443,
                "vlessUuid": "6f0c4a52-8d3e-4b7a-9a41-2f6d0b9c1e35", "connectConfig": None,
                "configSource": None, "authToken": None, "viaRu": None, "configRev": None}
        ok, v, _ = d.call("connect_vpn", args)
        if not check(ok and v is None, "a phone-mode connect", (v, d.dump())):
            return
        stages = [p.get("stage") for p in d.events("vpn-stage")]
        check(stages == ["scanning", "starting", "routes", "probing"], "four stages", stages)
        logs = d.logs()
        for part in ("[desktop] Режим «через телефон»: весь трафик уходит в SOCKS5 "
                     "192.168.150.1:1080 (вход по паролю: да), собственное vless-плечо не "
                     "поднимается", "[desktop] Прокси на телефоне отвечает (",
                     "[desktop] Узел не понадобится: "):
            check(any(part in l for l in logs), "log: " + part, logs)
        check(not any("secret" in l for l in logs), "the password is not logged")
        doc = json.load(open(files.config_path))
        outs = [o for o in doc.get("outbounds", []) if o.get("protocol") == "socks"]
        server = outs[0]["settings"]["servers"][0] if outs else {}
        check(server.get("address") == GATEWAY and server.get("port") == 1080,
              "the written configuration sends everything to the phone", doc.get("outbounds"))
        r = kit.run(kit.client, ["ip", "route", "show"])
        check("%s via %s" % (GATEWAY, GATEWAY) in r.stdout, "the phone stays outside the tunnel",
              r.stdout)
        # The state names the session's own mode; phone mode switched off meanwhile applies only
        # at the next connect.
        ok, v, _ = d.call("get_vpn_state")
        check(ok and v.get("running") is True and v.get("phoneMode") is True,
              "the state says the session goes through the phone", v)
        ok, v, _ = d.call("set_phone_proxy", phone_args(enabled=False, username="user", password="secret"))
        check(ok, "phone mode switched off while connected", v)
        ok, v, _ = d.call("get_vpn_state")
        check(ok and v.get("phoneMode") is True, "the running session keeps its phone mode", v)
        ok, v, _ = d.call("disconnect_vpn")
        check(ok, "disconnect", v)
        ok, v, _ = d.call("get_vpn_state")
        check(ok and v.get("phoneMode") is None, "no session, no mode", v)
        # One tunnel per machine: the next copy can take the engine lock only once this one ends.
        d.close()

        # A phone that does not answer: the connect fails with the client's words.
        with open(path, "w") as f:
            json.dump(phone_args(port=1099), f)
        d2 = Driver(kit, files, DRIVER)
        try:
            ok, v, _ = d2.call("connect_vpn", args)
            check(not ok and v == "Телефон недоступен по адресу 192.168.150.1:1099 (Connection "
                  "refused)", "a silent phone fails the connect with its text", v)
        finally:
            d2.close()
    finally:
        d.close()


GROUPS = {"settings": group_settings, "socks": group_socks, "probe": group_probe,
          "connect": group_connect}


def main():
    global DRIVER
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("group", choices=sorted(GROUPS))
    a = ap.parse_args()
    DRIVER = os.path.realpath(a.driver)
    netkit.skip_unless_able()
    for tool in ("microsocks", "openssl"):
        if not shutil.which(tool):
            print("SKIP: %s is missing" % tool)
            sys.exit(netkit.SKIP)
    netkit.run_checks("ph" + a.group[0], lambda kit: GROUPS[a.group](kit, Files(kit)))


if __name__ == "__main__":
    main()
