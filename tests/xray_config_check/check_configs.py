#!/usr/bin/env python3
"""The configurations pelbux-xray-config writes start the stand-in core.

    check_configs.py --tool PATH --xray PATH {accepted|refused}

accepted: a table of tool requests (main server forms, relays, local exit, phone mode, the
fingerprint variants, long ladders); each text must pass `xray run -test -c FILE`, and each case
first checks that the text really has the shape it is there for, so that a case that silently fell
back to the default configuration cannot pass.

refused: copies of such texts with one cross reference, tag or matcher broken by hand; each must
be refused with exit 23 and its cause on standard output, after the core's version line.

Every accepted text is also looked through for what the real core refuses at start and the
stand-in might let pass: a "reality" security without "realitySettings", and a "regexp:" rule
(the stand-in compiles every one with RE2, as the core does with its own RE2-syntax engine).

Every request carries a "resolve" table, so no name is ever looked up, and a fixed probe password.
"""
import argparse
import base64
import copy
import json
import os
import subprocess
import sys
import tempfile

TOOL = XRAY = None
FAILURES = []

PUBLIC_KEY = base64.urlsafe_b64encode(bytes(range(1, 33))).decode().rstrip("=")
UUID = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"
MLKEM = "mlkem768x25519plus.native.0rtt." + PUBLIC_KEY
FINGERPRINTS = ["hellochrome_120", "hellochrome_131", "hellofirefox_105", "hellofirefox_120", "helloedge_106",
                "helloios_13", "helloios_14", "hellosafari_16_0", "hello360_11_0", "helloqq_11_1"]

MAIN = {"host": "node.pelbux.example", "security": "reality", "publicKey": PUBLIC_KEY, "shortId": "a1b2c3d4",
        "serverName": "sni.example", "extraPorts": [2053, 8443],
        "transports": [{"kind": "vision", "security": "reality", "port": 443},
                       {"kind": "xhttp", "port": 8443, "path": "/x", "mode": "packet-up", "serverName": "own.example"}]}

RELAYS = [
    # relay transports 0 and 1: REALITY on two kinds
    {"host": "r0.pelbux.example", "publicKey": PUBLIC_KEY, "serverName": "r0.example", "shortId": "00",
     "transports": [{"kind": "vision", "security": "reality", "port": 443},
                    {"kind": "xhttp", "port": 8443, "path": "/r", "mode": "stream-up"}]},
    # 2: TLS named by its domain
    {"host": "r1.pelbux.example", "domain": "front.example", "serverName": "r1.example", "port": 8443},
    # 3: a name that does not resolve
    {"host": "gone.pelbux.example", "serverName": "g.example"},
    # 4 and 5: address literals
    {"host": "203.0.113.9"},
    {"host": "2001:db8::9"},
    # 6: no host, so no outbound
    {"host": ""},
]
RELAY_RESOLVE = {"r0.pelbux.example": "198.51.100.20", "r1.pelbux.example": "198.51.100.21",
                 "gone.pelbux.example": None}

NOLOC = {"host": "noloc.pelbux.example", "port": 443, "publicKey": PUBLIC_KEY, "serverName": "n.example", "shortId": "ab",
         "probeHosts": ["p1.example", " p2.example ", ""],
         "transports": [{"kind": "vision", "port": 443}, {"kind": "xhttp", "port": 8443, "path": "/n"}]}
NOLOC_DOC = {"mainServer": MAIN, "nolocServer": NOLOC, "proxyNolocDomains": ["*.ru", "full:gosuslugi.ru", "*.su.*"],
             "proxyNolocIps": ["95.0.0.0/8", "not an address"]}


def check(cond, what, detail=""):
    print(("ok   - " if cond else "FAIL - ") + what, flush=True)
    if not cond:
        FAILURES.append(what)
        if detail:
            print("       " + str(detail)[-3000:].replace("\n", "\n       "), flush=True)
    return cond


def tunnel_request(doc=None, **keys):
    req = {"server_ipv4": "198.51.100.7", "xray_port": 443, "vless_uuid": UUID, "server_domain": "node.pelbux.example",
           "tun_name": "pelbux0", "connect_config": None, "uplink": {"device": "eth0", "address": "192.168.1.5"},
           "ladder": [[0, 0]],
           "selection": {"rung": [0, 0], "local_exit_transport": 0, "local_exit_off": False},
           "tls_fingerprint": {"fingerprint": "hellochrome_120", "canary": None, "off": False},
           "probe_password": "00112233aabbccdd", "resolve": {}}
    if doc is not None:
        req["connect_config"] = doc if isinstance(doc, str) else json.dumps(doc)
    rung = keys.pop("rung", None)
    req.update(keys)
    if rung is not None:
        req["selection"] = dict(req["selection"], rung=rung)
    return req


def phone_request(username="", password="", uplink=None):
    return {"phone": {"username": username, "password": password, "ipv4": "192.168.43.1", "port": 1080},
            "tun_name": "pelbux0", "uplink": uplink, "api_port": 15491, "probe_password": "00112233aabbccdd"}


def run_tool(mode, request):
    r = subprocess.run([TOOL, mode], input=json.dumps(request), capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        return None, "tool exit %d: %s" % (r.returncode, r.stderr)
    text = r.stdout[:-1] if r.stdout.endswith("\n") else r.stdout
    return text, ""


def core_check(text, tmp):
    # The file as the client writes it: the text without a line break.
    path = os.path.join(tmp, "pelbux-xray-tun.json")
    with open(path, "w") as f:
        f.write(text)
    # The core's asset directory holds geoip.dat beside the program, as its release archive does.
    open(os.path.join(tmp, "geoip.dat"), "a").close()
    env = dict(os.environ, XRAY_LOCATION_ASSET=tmp)
    env.pop("XRAY_STANDIN_SCRIPT", None)
    return subprocess.run([XRAY, "run", "-test", "-c", path], env=env, capture_output=True, text=True, timeout=30)


# --- looking into a configuration ------------------------------------------------------------
def outbound(c, tag):
    return next((o for o in c["outbounds"] if o.get("tag") == tag), None)


def tags(items):
    return [i.get("tag") for i in items if isinstance(i, dict)]


def rules_to(c, target):
    return [r for r in c["routing"]["rules"] if target in (r.get("outboundTag"), r.get("balancerTag"))]


def stream(c, tag):
    return (outbound(c, tag) or {}).get("streamSettings", {})


def emergency_hellos(c):
    """The (form, fingerprint) pairs of every outbound's stream settings."""
    seen = set()
    for o in c["outbounds"]:
        ss = o.get("streamSettings", {})
        for form in ("tlsSettings", "realitySettings"):
            if form in ss:
                seen.add((form, ss[form]["fingerprint"]))
    return seen


def dialer(c, tag):
    return stream(c, tag).get("sockopt", {}).get("dialerProxy")


# --- the accepted table ----------------------------------------------------------------------
def accepted_cases():
    full_relays = {"mainServer": MAIN, "relayServers": RELAYS}
    cases = [
        ("no connect configuration, no uplink",
         "tunnel", tunnel_request(ladder=[[0, 0], [0, 1]], uplink=None),
         lambda c: stream(c, "rung-0")["security"] == "tls" and "sendThrough" not in outbound(c, "direct")),
        ("connect configuration that is not JSON",
         "tunnel", tunnel_request("{\"mainServer\": ", ladder=[[0, 0]]),
         lambda c: outbound(c, "rung-0")["mux"] == {"enabled": False}),
        ("document that is not an object: key defaults",
         "tunnel", tunnel_request("[1]"),
         lambda c: outbound(c, "rung-0")["mux"]["enabled"] is True
         and outbound(c, "rung-0")["settings"]["vnext"][0]["users"][0]["flow"] == "xtls-rprx-vision"),
        ("REALITY main server, Vision and XHTTP, started on the XHTTP node",
         "tunnel", tunnel_request({"mainServer": MAIN}, ladder=[[0, 0], [0, 1]], rung=[0, 1]),
         lambda c: tags(c["outbounds"])[:3] == ["rung-1", "direct", "rung-0"]
         and stream(c, "rung-1")["xhttpSettings"]["mode"] == "packet-up"
         and stream(c, "rung-0")["realitySettings"]["publicKey"] == PUBLIC_KEY),
        ("XHTTP with the document's ML-KEM encryption",
         "tunnel", tunnel_request({"encryption": MLKEM, "mainServer": dict(MAIN, transports=[MAIN["transports"][1]])}),
         lambda c: outbound(c, "rung-0")["settings"]["vnext"][0]["users"][0]["encryption"] == MLKEM),
        ("XHTTP transport made from xhttpPort and xhttpPath, stream-one",
         "tunnel", tunnel_request({"mainServer": {"host": "node.pelbux.example", "security": "reality",
                                                  "publicKey": PUBLIC_KEY, "serverName": "sni.example",
                                                  "xhttpPort": 2083, "xhttpPath": "/s", "xhttpMode": "stream-one"}}),
         lambda c: stream(c, "rung-0")["xhttpSettings"]["mode"] == "stream-one"
         and outbound(c, "rung-0")["settings"]["vnext"][0]["port"] == 2083),
        ("TLS main server over the document's websocket network, empty flow",
         "tunnel", tunnel_request({"network": "ws", "security": "tls", "flow": "", "mainServer": {"host": "node.pelbux.example"}}),
         lambda c: stream(c, "rung-0")["network"] == "ws" and stream(c, "rung-0")["security"] == "tls"),
        ("relays: REALITY, TLS by domain, an unresolved name, address literals, an empty host",
         "tunnel", tunnel_request(full_relays, resolve=RELAY_RESOLVE,
                                  ladder=[[0, 0], [1, 1], [2, 0], [3, 1], [4, 0], [5, 0], [6, 0], [7, 0]], rung=[2, 0]),
         lambda c: outbound(c, "rung-2") == c["outbounds"][0] and dialer(c, "rung-2") == "relay-2"
         and dialer(c, "rung-0") == "relay-0" and dialer(c, "voice-rung-1") == "relay-1"
         and dialer(c, "rung-6") is None and dialer(c, "rung-7") is None and outbound(c, "relay-6") is None
         and stream(c, "relay-2")["tlsSettings"]["serverName"] == "front.example"
         and outbound(c, "relay-3")["settings"]["vnext"][0]["address"] == "gone.pelbux.example"
         and any("full:gone.pelbux.example" in r.get("domain", []) for r in rules_to(c, "direct"))),
        ("the single relayServer form",
         "tunnel", tunnel_request({"relayServer": {"host": "198.51.100.40", "serverName": "r.example"}},
                                  ladder=[[0, 0], [1, 0]]),
         lambda c: dialer(c, "rung-0") == "relay-0" and dialer(c, "rung-1") is None),
        ("transports asking for REALITY from servers without the REALITY keys",
         "tunnel", tunnel_request({"mainServer": {"host": "node.pelbux.example", "security": "reality", "serverName": "s.example",
                                                  "transports": [{"kind": "vision", "security": "reality", "port": 443}]},
                                   "relayServers": [{"host": "198.51.100.40", "transports": [{"kind": "vision", "port": 443}]}]},
                                  ladder=[[0, 0], [1, 0]]),
         lambda c: stream(c, "rung-0")["security"] == "tls" and "tlsSettings" in stream(c, "rung-0")
         and stream(c, "relay-0")["security"] == "tls" and "realitySettings" not in stream(c, "relay-0")),
        ("XHTTP over TLS keeps its XHTTP settings; Vision over WebSocket is written without a flow",
         "tunnel", tunnel_request({"mainServer": {"host": "node.pelbux.example", "transports": [
             {"kind": "xhttp", "port": 8443, "path": "/x", "mode": "stream-one", "security": "tls"},
             {"kind": "vision", "port": 443, "net": "ws", "security": "tls"}]}}, ladder=[[0, 0], [0, 1]]),
         lambda c: stream(c, "rung-0")["xhttpSettings"] == {"host": "node.pelbux.example", "path": "/x",
                                                           "mode": "stream-one", "xPaddingBytes": "100-1000"}
         and outbound(c, "rung-1")["settings"]["vnext"][0]["users"][0]["flow"] == ""),
        ("upper-case and internationalised patterns",
         "tunnel", tunnel_request({"proxyDomains": ["Video*.com", "*.пример.рф", "regexp:^CDN\\d+\\.Example$"]}),
         lambda c: any(r.get("domain", []) == ["regexp:video.*\\.com", "domain:xn--e1afmkfd.xn--p1ai",
                                               "regexp:^cdn\\d+\\.example$"] for r in rules_to(c, "bal-main"))),
        ("patterns and expressions the core could not compile",
         "tunnel", tunnel_request({"bypassDomains": ["a+b*.org", "(x)*.example", "[v*", "q?.*", "regexp:a(?=b)", "ok.example"],
                                   "proxyDomains": ["regexp:x\\C", "regexp:(?i)video", "regexp:(?<n>a)", "regexp:("]}),
         lambda c: any("regexp:a\\+b.*\\.org" in r.get("domain", []) for r in rules_to(c, "direct"))
         and any("regexp:(?i)video" in r.get("domain", []) for r in rules_to(c, "bal-main"))
         and not any(bad in json.dumps(c) for bad in ("(?=", "x\\\\C", "(?<n>", '"regexp:("'))),
        ("local exit with probe hosts and lists, its transport index clamped",
         "tunnel", tunnel_request(NOLOC_DOC, resolve={"noloc.pelbux.example": "198.51.100.30"},
                                  selection={"rung": [0, 0], "local_exit_transport": 5, "local_exit_off": False}),
         lambda c: "bal-noloc" in tags(c["routing"]["balancers"])
         and "xhttpSettings" in stream(c, "proxy-noloc") and "noloc-dns" in tags(c["dns"]["servers"])
         and any("full:p2.example" in r.get("domain", []) for r in rules_to(c, "proxy-noloc"))),
        ("local exit switched off",
         "tunnel", tunnel_request(NOLOC_DOC, resolve={"noloc.pelbux.example": "198.51.100.30"},
                                  selection={"rung": [0, 0], "local_exit_transport": 0, "local_exit_off": True}),
         lambda c: "bal-noloc" not in tags(c["routing"]["balancers"]) and outbound(c, "proxy-noloc") is not None
         and not rules_to(c, "bal-noloc")),
        ("local exit whose host does not resolve",
         "tunnel", tunnel_request(NOLOC_DOC, resolve={"noloc.pelbux.example": None}),
         lambda c: outbound(c, "proxy-noloc")["settings"]["vnext"][0]["address"] == "noloc.pelbux.example"
         and not rules_to(c, "bal-noloc")),
        ("local exit without a public key",
         "tunnel", tunnel_request(dict(NOLOC_DOC, nolocServer=dict(NOLOC, publicKey="")),
                                  resolve={"noloc.pelbux.example": "198.51.100.30"}),
         lambda c: outbound(c, "proxy-noloc") is None and "noloc-dns" not in tags(c["dns"]["servers"])),
        ("defaultDirect: no voice outbounds, no block",
         "tunnel", tunnel_request({"defaultDirect": True, "mainServer": MAIN}, ladder=[[0, 0], [0, 1]]),
         lambda c: tags(c["outbounds"])[-1] == "dns-out" and tags(c["routing"]["balancers"]) == ["bal-main"]),
        ("user lists in every pattern shape",
         "tunnel", tunnel_request({"bypassDomains": [" example.org ", "*.a.example", "*.word.*", "word.*", "ex*ple.org",
                                                     "regexp:^b\\.example$", "full:c.example", "keyword:k", "geosite:x",
                                                     "", "*", 7, "domain:debian.org"],
                                   "bypassIps": ["10.0.0.1", "10.1.2.3/8", "10.0.0.0/+24", "0.0.0.0/0", "127.0.0.1",
                                                 "10.0.0.0/33", "2001:db8::/32", 5],
                                   "proxyDomains": ["*.proxy.example", "p*x.example"],
                                   "proxyIps": ["198.51.100.0/24", " 203.0.113.77 "]}),
         lambda c: any("regexp:ex.*ple\\.org" in r.get("domain", []) for r in rules_to(c, "direct"))
         and any("regexp:.*" in r.get("domain", []) for r in rules_to(c, "direct"))
         and any("0.0.0.0/0" in r.get("ip", []) for r in rules_to(c, "direct"))
         and any("203.0.113.77/32" in r.get("ip", []) for r in rules_to(c, "bal-main"))),
        ("sniffing, DNS, domain strategy and mux from the document",
         "tunnel", tunnel_request({"sniffing": {"enabled": False, "destOverride": ["fakedns", "tls", "fakedns"]},
                                   "dns": {"queryStrategy": "UseIP"}, "domainStrategy": "AsIs",
                                   "mux": {"enabled": True, "concurrency": 8, "xudpConcurrency": 4, "xudpProxyUDP443": "allow"}}),
         lambda c: c["inbounds"][0]["sniffing"]["destOverride"] == ["tls"] and c["routing"]["domainStrategy"] == "AsIs"
         and outbound(c, "rung-0")["mux"]["concurrency"] == 8),
        ("emergency fingerprint off, with a canary",
         "tunnel", tunnel_request(dict(NOLOC_DOC, relayServers=RELAYS[:2]),
                                  resolve=dict(RELAY_RESOLVE, **{"noloc.pelbux.example": "198.51.100.30"}),
                                  ladder=[[0, 0], [1, 0], [2, 1], [3, 0]],
                                  tls_fingerprint={"fingerprint": "helloios_14", "canary": "hellochrome_120", "off": True}),
         # Go's own hello in the TLS form; REALITY refuses it, so a randomized hello there.
         lambda c: emergency_hellos(c) == {("tlsSettings", "unsafe"), ("realitySettings", "randomized")}
         and "hello" not in json.dumps(c)),
        ("a ladder of twelve rungs started on rung 1",
         "tunnel", tunnel_request({"mainServer": MAIN}, ladder=[[0, i] for i in range(12)], rung=[0, 1]),
         lambda c: c["routing"]["balancers"][0]["selector"] == ["rung-1"] and outbound(c, "voice-rung-11") is not None
         and len(c["inbounds"][2]["settings"]["accounts"]) == 13),
        ("uplink on a tunnel-like device with a loopback address",
         "tunnel", tunnel_request(uplink={"device": "myTUNnel", "address": "127.0.0.2"}),
         lambda c: outbound(c, "direct") == {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"}}),
        ("uplink without a device name",
         "tunnel", tunnel_request(uplink={"device": "", "address": "10.0.0.2"}),
         lambda c: outbound(c, "direct").get("sendThrough") == "10.0.0.2" and "streamSettings" not in outbound(c, "direct")),
    ]
    for fp in FINGERPRINTS:
        cases.append(("fingerprint of the day " + fp,
                      "tunnel", tunnel_request({"mainServer": MAIN, "relayServers": RELAYS[:1]},
                                               resolve=RELAY_RESOLVE, ladder=[[0, 0], [2, 1]],
                                               tls_fingerprint={"fingerprint": fp, "canary": "hellochrome_120", "off": False}),
                      lambda c, fp=fp: stream(c, "rung-0")["realitySettings"]["fingerprint"] == fp
                      and stream(c, "rung-1")["realitySettings"]["fingerprint"] == fp))
    cases += [
        ("phone mode without login or uplink", "phone", phone_request(),
         lambda c: tags(c["outbounds"]) == ["phone", "direct", "dns-out", "block"] and "api" not in c),
        ("phone mode with login and uplink", "phone",
         phone_request("u", "p", {"device": "wlan0", "address": "192.168.43.20"}),
         lambda c: outbound(c, "phone")["settings"]["servers"][0]["users"] == [{"user": "u", "pass": "p"}]
         and stream(c, "phone")["sockopt"]["interface"] == "wlan0"),
        ("phone mode with an uplink on a tunnel-like device", "phone",
         phone_request(uplink={"device": "tun0", "address": "10.8.0.2"}),
         lambda c: outbound(c, "phone").get("sendThrough") == "10.8.0.2" and "interface" not in stream(c, "phone")["sockopt"]),
    ]
    return cases


def group_accepted(tmp):
    for name, mode, request, shape in accepted_cases():
        text, err = run_tool(mode, request)
        if not check(text is not None, name + ": the tool writes it", err):
            continue
        c = json.loads(text)
        try:
            shaped = bool(shape(c))
        except (KeyError, IndexError, TypeError, AttributeError) as e:
            shaped = False
            err = repr(e)
        check(shaped, name + ": it has the shape of the case", err or text)
        says_reality = [o.get("tag") for o in c.get("outbounds", [])
                        if o.get("streamSettings", {}).get("security") == "reality"
                        and "realitySettings" not in o["streamSettings"]]
        check(not says_reality, name + ": no \"reality\" without realitySettings", says_reality)
        r = core_check(text, tmp)
        check(r.returncode == 0 and "Configuration OK." in r.stdout, name + ": the core accepts it", r.stderr or r.stdout)


# --- the refused table -----------------------------------------------------------------------
def rich_request():
    doc = dict(NOLOC_DOC, relayServers=RELAYS[:2])
    return tunnel_request(doc, resolve=dict(RELAY_RESOLVE, **{"noloc.pelbux.example": "198.51.100.30"}),
                          ladder=[[0, 0], [1, 0], [2, 1], [3, 0]])


def first_rule(c, pred):
    return next(r for r in c["routing"]["rules"] if pred(r))


def set_selector(c):
    c["routing"]["balancers"][0]["selector"] = ["rung-99"]


def probe_rule_target(c):
    first_rule(c, lambda r: r.get("user") == ["probe-1"])["outboundTag"] = "rung-99"


def last_rule_balancer(c):
    c["routing"]["rules"][-1]["balancerTag"] = "bal-gone"


def duplicate_outbound(c):
    outbound(c, "voice-rung-0")["tag"] = "rung-0"


def duplicate_inbound(c):
    c["inbounds"][2]["tag"] = "tun-in"


def bad_regexp(c):
    first_rule(c, lambda r: any(d.startswith("regexp:") for d in r.get("domain", [])))["domain"].append("regexp:(unclosed")


def dangling_dialer(c):
    stream(c, "rung-1")["sockopt"]["dialerProxy"] = "relay-99"


def renamed_dns_server(c):
    next(s for s in c["dns"]["servers"] if isinstance(s, dict) and s.get("tag") == "noloc-dns")["tag"] = "noloc-dns-x"


def short_public_key(c):
    stream(c, "proxy-noloc")["realitySettings"]["publicKey"] = PUBLIC_KEY[:-1]


def reality_in_the_tls_form(c):
    stream(c, "relay-2")["security"] = "reality"


def unknown_fingerprint(c):
    stream(c, "relay-2")["tlsSettings"]["fingerprint"] = "hellonotabrowser!"


def look_ahead(c):
    first_rule(c, lambda r: any(d.startswith("regexp:") for d in r.get("domain", [])))["domain"].append("regexp:a(?=b)")


def phone_rule_target(c):
    c["routing"]["rules"][-1]["outboundTag"] = "phone-x"


def group_refused(tmp):
    reality_keyless = tunnel_request({"relayServers": [{"host": "198.51.100.40"}, {"host": "198.51.100.41"},
                                                       {"host": "198.51.100.42", "transports": [{"kind": "vision", "port": 443}]}]},
                                     ladder=[[0, 0], [3, 0]])
    cases = [
        ("a balancer selector that matches no outbound", rich_request(), set_selector,
         'balancer bal-main: selector "rung-99" matches no outbound'),
        ("a probe rule naming a missing outbound", rich_request(), probe_rule_target, "outbound rung-99 not found"),
        ("a rule naming a missing balancer", rich_request(), last_rule_balancer, "balancer bal-gone not found"),
        ("a duplicate outbound tag", rich_request(), duplicate_outbound, "existing tag found: rung-0"),
        ("a duplicate inbound tag", rich_request(), duplicate_inbound, "existing tag found: tun-in"),
        ("a regular expression that does not compile", rich_request(), bad_regexp, "failed to parse regexp: (unclosed"),
        ("a dialer proxy naming a missing relay", rich_request(), dangling_dialer, "dialerProxy relay-99 not found"),
        ("a rule matching a DNS server tag that is gone", rich_request(), renamed_dns_server, "inbound noloc-dns not found"),
        ("a REALITY public key one character short", rich_request(), short_public_key, 'invalid "publicKey"'),
        ("the TLS form saying reality", reality_keyless, reality_in_the_tls_form,
         'REALITY: Empty "realitySettings".'),
        ("a look-ahead expression", rich_request(), look_ahead, "failed to parse regexp: a(?=b)"),
        ("an unknown fingerprint", reality_keyless, unknown_fingerprint, 'unknown "fingerprint": hellonotabrowser!'),
        ("phone mode: the last rule naming a missing outbound", None, phone_rule_target, "outbound phone-x not found"),
    ]
    for name, request, edit, cause in cases:
        mode = "phone" if request is None else "tunnel"
        text, err = run_tool(mode, request if request is not None else phone_request("u", "p"))
        if not check(text is not None, name + ": the tool writes the original", err):
            continue
        r = core_check(text, tmp)
        if not check(r.returncode == 0, name + ": the original is accepted", r.stderr):
            continue
        c = json.loads(text)
        try:
            edit(c)
        except (KeyError, IndexError, StopIteration, TypeError) as e:
            check(False, name + ": the edit finds its place", repr(e))
            continue
        r = core_check(json.dumps(c, separators=(",", ":")), tmp)
        lines = r.stdout.strip().splitlines()
        last = lines[-1] if lines else ""
        check(r.returncode == 23 and last.startswith("Failed to start: ") and cause in last and "Configuration OK." not in r.stdout,
              name + ": refused with its cause", "exit %d, stdout: %s" % (r.returncode, r.stdout))


def main():
    global TOOL, XRAY
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--xray", required=True)
    ap.add_argument("group", choices=["accepted", "refused"])
    args = ap.parse_args()
    TOOL, XRAY = args.tool, args.xray
    with tempfile.TemporaryDirectory(prefix="pelbux-cfgcheck-") as tmp:
        {"accepted": group_accepted, "refused": group_refused}[args.group](tmp)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
