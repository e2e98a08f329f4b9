"""Configurations in the forms the client writes (full tunnel and phone mode), for the
stand-in's self-tests. Keys are sorted and the text compact, as the client writes them."""
import copy
import json

UUID = "6f1c9c1e-3b7a-4d5e-9f10-2a3b4c5d6e7f"
PUBLIC_KEY = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"  # 32 bytes, URL-safe base64
PROBE_PASSWORD = "0123456789abcdef"


def sockopt(dialer_proxy=None):
    s = {"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 10, "tcpUserTimeout": 15000, "tcpMaxSeg": 1360}
    if dialer_proxy:
        s["dialerProxy"] = dialer_proxy
    return s


def vless_outbound(tag, address, port, sni, reality=False, dialer_proxy=None, mux=None, flow="xtls-rprx-vision"):
    if reality:
        stream = {"network": "tcp", "security": "reality",
                  "realitySettings": {"serverName": sni, "fingerprint": "hellochrome_120", "publicKey": PUBLIC_KEY,
                                      "shortId": "", "spiderX": ""},
                  "sockopt": sockopt(dialer_proxy)}
    else:
        stream = {"network": "tcp", "security": "tls",
                  "tlsSettings": {"serverName": sni, "allowInsecure": False, "fingerprint": "hellochrome_120"},
                  "sockopt": sockopt(dialer_proxy)}
    o = {"tag": tag, "protocol": "vless",
         "settings": {"vnext": [{"address": address, "port": port,
                                 "users": [{"id": UUID, "encryption": "none", "flow": flow}]}]},
         "streamSettings": stream}
    if mux is not None:
        o["mux"] = mux
    return o


def probe_inbound(sockets, rungs):
    """The probe inbound as the client writes it: an HTTP proxy on sockets/probe.sock (0600)."""
    accounts = [{"user": "probe", "pass": PROBE_PASSWORD}]
    accounts += [{"user": "probe-%d" % i, "pass": PROBE_PASSWORD} for i in range(rungs)]
    return {"tag": "probe-in", "listen": sockets + "/probe.sock,0600", "protocol": "http",
            "settings": {"accounts": accounts}}


def tunnel(sockets, server_ip, node_port=443, rungs=2, tun_name="pelbux0", relay=None, uplink=None,
           sni="node.example"):
    """relay: (address, port) of a relay that rung 1 chains through, or None."""
    mux = {"enabled": False}
    outbounds = [vless_outbound("rung-0", server_ip, node_port, sni, mux=mux)]
    direct = {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"}}
    if uplink:
        direct["sendThrough"] = uplink[1]
        direct["streamSettings"] = {"sockopt": {"interface": uplink[0], "mark": 255}}
    outbounds.append(direct)
    for i in range(1, rungs):
        dp = "relay-0" if relay and i == 1 else None
        outbounds.append(vless_outbound("rung-%d" % i, server_ip, node_port, sni, dialer_proxy=dp, mux=mux))
    for i in range(rungs):
        dp = "relay-0" if relay and i == 1 else None
        outbounds.append(vless_outbound("voice-rung-%d" % i, server_ip, node_port, sni, dialer_proxy=dp,
                                        mux={"enabled": False}))
    if relay:
        outbounds.append(vless_outbound("relay-0", relay[0], relay[1], "relay.example"))
    outbounds.append({"tag": "dns-out", "protocol": "dns"})
    outbounds.append({"tag": "block", "protocol": "blackhole"})
    direct_domains = ["domain:msftconnecttest.com", "domain:pelbux.example"]
    rules = [{"type": "field", "inboundTag": ["api-in"], "outboundTag": "api"}]
    rules += [{"type": "field", "user": ["probe-%d" % i], "outboundTag": "rung-%d" % i} for i in range(rungs)]
    rules += [
        {"type": "field", "inboundTag": ["dns-app", "direct-dns", "direct-dns-fallback"], "outboundTag": "direct"},
        {"type": "field", "inboundTag": ["tun-in"], "port": "53", "outboundTag": "dns-out"},
        {"type": "field", "domain": ["domain:pelbux.example"], "port": "80", "balancerTag": "bal-main"},
        {"type": "field", "domain": ["domain:pelbux.example"], "outboundTag": "direct"},
        {"type": "field", "domain": direct_domains, "outboundTag": "direct"},
        {"type": "field", "ip": [server_ip + "/32", "8.8.8.8/32", "geoip:private", "127.0.0.0/8"],
         "outboundTag": "direct"},
        {"type": "field", "network": "udp", "port": "19000-19999,50000-65535", "balancerTag": "bal-voice"},
        {"type": "field", "domain": ["regexp:.*\\.discord\\.media$", "regexp:.*\\.discord\\.gg$"],
         "balancerTag": "bal-voice"},
        {"type": "field", "network": "udp", "port": "443", "outboundTag": "block"},
        {"type": "field", "network": "tcp,udp", "balancerTag": "bal-main"},
    ]
    doc = {
        "log": {"loglevel": "info"},
        "api": {"tag": "api", "services": ["HandlerService", "RoutingService"]},
        "dns": {"tag": "dns-app", "hosts": {"full:dns.msftncsi.com": "131.107.255.255",
                                            "full:www.msftconnecttest.com": "131.107.255.255"},
                "servers": [{"address": "77.88.8.8", "port": 53, "domains": direct_domains, "skipFallback": True,
                             "tag": "direct-dns"},
                            {"address": "8.8.8.8", "port": 53, "domains": direct_domains, "skipFallback": True,
                             "tag": "direct-dns-fallback"},
                            "77.88.8.8", "77.88.8.1", "8.8.8.8", "1.1.1.1"],
                "queryStrategy": "UseIPv4"},
        "inbounds": [
            {"tag": "tun-in", "port": 0, "protocol": "tun", "settings": {"name": tun_name, "MTU": 1400},
             "sniffing": {"enabled": True, "destOverride": ["http", "tls", "quic"], "routeOnly": True,
                          "metadataOnly": False}},
            {"tag": "api-in", "listen": sockets + "/api.sock,0600", "protocol": "dokodemo-door",
             "settings": {"address": "127.0.0.1", "port": 15490, "network": "unix"}},
            probe_inbound(sockets, rungs),
        ],
        "outbounds": outbounds,
        "routing": {"domainStrategy": "IPIfNonMatch",
                    "balancers": [{"tag": "bal-main", "selector": ["rung-0"]},
                                  {"tag": "bal-voice", "selector": ["voice-rung-0"]}],
                    "rules": rules},
    }
    return doc


def phone(sockets, phone_ip, phone_port, user="", password="", tun_name="pelbux0"):
    server = {"address": phone_ip, "port": phone_port}
    if user or password:
        server["users"] = [{"user": user, "pass": password}]
    return {
        "log": {"loglevel": "info"},
        "dns": {"tag": "dns-app", "hosts": {"full:dns.msftncsi.com": "131.107.255.255"},
                "servers": ["tcp://77.88.8.8", "tcp://8.8.8.8"], "queryStrategy": "UseIPv4"},
        "inbounds": [
            {"tag": "tun-in", "port": 0, "protocol": "tun", "settings": {"name": tun_name, "MTU": 1400},
             "sniffing": {"enabled": True, "destOverride": ["http", "tls", "quic"], "routeOnly": False,
                          "metadataOnly": False}},
            probe_inbound(sockets, 0),
        ],
        "outbounds": [
            {"tag": "phone", "protocol": "socks", "settings": {"servers": [server]}, "mux": {"enabled": False},
             "streamSettings": {"sockopt": {"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 10,
                                            "tcpUserTimeout": 15000}}},
            {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"}},
            {"tag": "dns-out", "protocol": "dns"},
            {"tag": "block", "protocol": "blackhole"},
        ],
        "routing": {"domainStrategy": "AsIs", "rules": [
            {"type": "field", "inboundTag": ["dns-app"], "outboundTag": "phone"},
            {"type": "field", "inboundTag": ["tun-in"], "port": "53", "outboundTag": "dns-out"},
            {"type": "field", "ip": ["geoip:private", "127.0.0.0/8", phone_ip + "/32"], "outboundTag": "direct"},
            {"type": "field", "ip": ["::/0"], "outboundTag": "block"},
            {"type": "field", "network": "udp", "port": "443", "outboundTag": "block"},
            {"type": "field", "network": "tcp,udp", "outboundTag": "phone"},
        ]},
    }


def text(doc):
    return json.dumps(doc, sort_keys=True, separators=(",", ":"))


def mutated(doc, fn):
    d = copy.deepcopy(doc)
    fn(d)
    return d


def without_tun(doc, port=15498):
    """The same configuration with a plain loopback inbound in place of its TUN inbound (same tag,
    so the rules keep their numbers): a core that runs without a device."""
    def swap(d):
        d["inbounds"] = [i if i["protocol"] != "tun" else
                         {"tag": i["tag"], "protocol": "dokodemo-door", "listen": "127.0.0.1", "port": port,
                          "settings": {"address": "127.0.0.1", "port": 9, "network": "tcp"}}
                         for i in d["inbounds"]]
    return mutated(doc, swap)
