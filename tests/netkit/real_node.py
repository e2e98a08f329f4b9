"""A real Xray server in the kit's internet namespace: the node the client's real core talks to.

    node = RealNode(kit, core="build/xray-core/bin/xray", uuid=UUID)
    node.tls(443)                  # VLESS over RAW + TLS (the kit's certificate), Vision
    node.reality(8443)             # VLESS over REALITY, Vision; dest = a TLS target of the kit
    node.xhttp(9443, "/xh")        # VLESS over XHTTP with REALITY
    node.socks(1080, "user", "pw") # a SOCKS5 server (the phone of phone mode)
    node.start()                   # writes node.json, starts `xray run -c` and waits for it
    node.public_key, node.short_id # what the client's connect configuration names

Every inbound listens on the node's address (`address`, 203.0.113.7 by default) with its own
tag ("in-PORT"), so the core's access lines ("… accepted tcp:HOST:PORT [in-PORT >> direct]")
tell which of the client's rungs carried a request. Targets are reached through a freedom
outbound; `resolve` {name: address} is the node's own resolver (its DNS hosts), as a node's
upstream resolver would answer. The REALITY key pair comes from the core itself
(`xray x25519`); its `dest` is a kit TLS node with the certificate of `server_name`, which also
answers the pre-flight scan's request that the REALITY server hands on. The TLS inbound falls
back to an HTTP target on FALLBACK:80 for anything that is not VLESS, as a real node answers a
browser: the test starts that target (`kit.http_target`, among its own addresses).
"""
import json
import os
import re
import subprocess
import sys

import netkit

DEST = "203.0.113.8"       # the REALITY dest (a TLS server of the kit)
FALLBACK = "203.0.113.9"   # the TLS inbound's fallback (an HTTP target)


class RealNode:
    def __init__(self, kit, core, uuid, address="203.0.113.7", server_name="node.example",
                 resolve=None, ns=None):
        self.kit, self.core, self.uuid = kit, core, uuid
        self.address, self.server_name = address, server_name
        self.ns = ns or kit.internet
        self.resolve = dict(resolve or {})
        self.inbounds = []
        self.private_key = self.public_key = None
        self.short_id = "6ba85179e30d4fc2"
        self.proc = None
        self.config = kit.file("node-%s.json" % address)
        self.log = kit.file("node-%s.log" % address)
        self.crt, self.key = kit.cert(server_name)
        self._dest = False

    # -- inbounds ------------------------------------------------------------------------------
    def _vless(self, port, flow, stream):
        self.inbounds.append({
            "tag": "in-%d" % port, "listen": self.address, "port": port, "protocol": "vless",
            "settings": {"clients": [dict({"id": self.uuid, "email": "user@in-%d" % port},
                                          **({"flow": flow} if flow else {}))],
                         "decryption": "none"},
            "streamSettings": stream})
        return self.inbounds[-1]

    def _reality_settings(self):
        if not self.private_key:
            self.private_key, self.public_key = x25519(self.core)
        self._dest = self._dest or True
        return {"show": False, "dest": "%s:443" % DEST, "serverNames": [self.server_name],
                "privateKey": self.private_key, "shortIds": [self.short_id]}

    def tls(self, port=443, flow="xtls-rprx-vision"):
        inbound = self._vless(port, flow, {
            "network": "raw", "security": "tls",
            "tlsSettings": {"serverName": self.server_name, "alpn": ["h2", "http/1.1"],
                            "certificates": [{"certificateFile": self.crt, "keyFile": self.key}]}})
        inbound["settings"]["fallbacks"] = [{"dest": "%s:80" % FALLBACK}]

    def reality(self, port=8443, flow="xtls-rprx-vision"):
        self._vless(port, flow, {"network": "raw", "security": "reality",
                                 "realitySettings": self._reality_settings()})

    def xhttp(self, port=9443, path="/xh"):
        self._vless(port, "", {"network": "xhttp", "xhttpSettings": {"path": path, "mode": "auto"},
                               "security": "reality", "realitySettings": self._reality_settings()})

    def socks(self, port, user=None, password=None, listen=None):
        settings = {"auth": "noauth", "udp": True}
        if user is not None:
            settings = {"auth": "password", "accounts": [{"user": user, "pass": password}],
                        "udp": True}
        self.inbounds.append({"tag": "in-%d" % port, "listen": listen or self.address,
                              "port": port, "protocol": "socks", "settings": settings})

    # -- running -------------------------------------------------------------------------------
    def document(self):
        return {
            "log": {"loglevel": "info"},
            "dns": {"hosts": self.resolve, "servers": ["localhost"]},
            "inbounds": self.inbounds,
            "outbounds": [{"tag": "direct", "protocol": "freedom",
                           "settings": {"domainStrategy": "UseIPv4"}}],
        }

    def start(self):
        """Starts the node; again after it was ended (a node that died and comes back), with the
        same keys and certificate, its output appended to the same log."""
        if self._dest is True:
            # The REALITY dest: a TLS 1.3 server with the name's certificate and a disguise page.
            # Made once: a second one would also make the name's certificate anew.
            self.kit.node(DEST, self.uuid, port=443, name=self.server_name)
            self._dest = "started"
        with open(self.config, "w") as f:
            json.dump(self.document(), f, indent=1)
        core_dir = os.path.dirname(self.core)
        self.proc = self.kit.start(self.ns, [self.core, "run", "-c", self.config], out=self.log,
                                   env={"XRAY_LOCATION_ASSET": core_dir}, append=self.proc is not None)
        for inbound in self.inbounds:
            netkit.wait_listening(self.kit, self.ns, inbound["listen"], inbound["port"], timeout=20)
        return self

    def lines(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def accepted(self, target, port):
        """Access lines of requests for target, as the inbound tags that took them."""
        tags = []
        for line in self.lines():
            m = re.search(r" accepted (?:tcp|udp):%s:%d \[(in-\d+) " % (re.escape(target), port), line)
            if m:
                tags.append(m.group(1))
        return tags


def x25519(core):
    """A REALITY key pair made by the core: (private key, public key)."""
    out = subprocess.run([core, "x25519"], capture_output=True, text=True, check=True, timeout=30).stdout
    private = re.search(r"^Private ?[Kk]ey: *(\S+)", out, re.M)
    public = re.search(r"^(?:Public key|Password \(PublicKey\)|Password): *(\S+)", out, re.M)
    if not private or not public:
        raise AssertionError("xray x25519 printed no key pair:\n" + out)
    return private.group(1), public.group(1)


def core_dir_or_skip(core_dir):
    """The built core's directory, or a skip (77) naming why it is not there."""
    xray = os.path.join(core_dir, "bin", "xray")
    if os.access(xray, os.X_OK) and os.path.exists(os.path.join(core_dir, "bin", "geoip.dat")):
        return os.path.join(core_dir, "bin")
    why = "%s is missing (bash scripts/xray-core.sh %s)" % (xray, core_dir)
    try:
        with open(os.path.join(core_dir, "unavailable")) as f:
            why = f.read().strip() or why
    except FileNotFoundError:
        pass
    print("SKIP: the real-core tests need the built core: " + why)
    sys.exit(netkit.SKIP)
