// Rung, relay and local-exit outbounds, the uplink binding and the probe inbound.
#include <gtest/gtest.h>

#include "commands/desktop_tun/config/outbounds.hpp"
#include "fixtures.hpp"

namespace pelbux::config {
namespace {

using nlohmann::json;
using testing::ip;
using testing::table;

// Rungs take this object as their last argument and must return it unchanged under "mux". Relays
// carry no "mux" key at all, which TlsNames checks.
const json kMux = json{{"enabled", true}};

// Fixes everything but the document, the node index, the dialer tag and the fingerprint. The 443
// passed here gives way to a transport's own port: node 1 of kRealityMain comes out with 8443. The
// IPv4 argument becomes the dialled address, while "node.pelbux.example" appears only as the TLS
// name when the outbound has no REALITY settings.
json rung(const json& doc, size_t node = 0, std::optional<std::string> dialer = std::nullopt,
          std::string_view fp = "hellochrome_120") {
    return build_rung_outbound(doc, "uuid-1", "node.pelbux.example", FingerprintTexts::same(fp), ip("198.51.100.7"), 443, node,
                               "rung-0", dialer, kMux);
}

// Transport 0 names no server name and so takes "sni.example" from the server; transport 1 brings
// "own.example". Transport 1 also leaves out "security" and inherits "reality" from the server.
const json kRealityMain = json::parse(R"({"mainServer":{"host":"m","security":"reality","publicKey":"PK",
  "serverName":"sni.example","transports":[{"kind":"vision","security":"reality","port":443},
  {"kind":"xhttp","port":8443,"path":"/p","mode":"auto","serverName":"own.example"}]}})");

TEST(RungOutbound, RealityVision) {
    auto o = rung(kRealityMain);
    // Whole objects are compared, so an extra key fails as surely as a missing one. The transport
    // has no "net", which gives "tcp", and the "shortId" that the document leaves out is still
    // written, as an empty text.
    EXPECT_EQ(o["streamSettings"], json::parse(R"({"network":"tcp","security":"reality",
      "realitySettings":{"serverName":"sni.example","fingerprint":"hellochrome_120","publicKey":"PK","shortId":"","spiderX":""},
      "sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":10,"tcpUserTimeout":15000,"tcpMaxSeg":1360}})"));
    EXPECT_EQ(o["settings"], json::parse(R"({"vnext":[{"address":"198.51.100.7","port":443,
      "users":[{"id":"uuid-1","encryption":"none","flow":"xtls-rprx-vision"}]}]})"));
    EXPECT_EQ(o["protocol"], "vless");
    EXPECT_EQ(o["mux"], kMux);
}

TEST(RungOutbound, RealityXhttpUsesTransportName) {
    auto o = rung(kRealityMain, 1);
    EXPECT_EQ(o["streamSettings"]["realitySettings"]["serverName"], "own.example");
    // The XHTTP host follows the same name as the REALITY settings, so the two can't differ.
    // "xPaddingBytes" isn't in the document; the builder adds it.
    EXPECT_EQ(o["streamSettings"]["xhttpSettings"],
              json::parse(R"({"host":"own.example","path":"/p","mode":"auto","xPaddingBytes":"100-1000"})"));
    // A transport without Vision still gets a "flow" key, with an empty value.
    EXPECT_EQ(o["settings"]["vnext"][0]["users"][0]["flow"], "");
    EXPECT_EQ(o["settings"]["vnext"][0]["port"], 8443);
    // Node index past the end: the last transport.
    EXPECT_EQ(rung(kRealityMain, 7), o);
}

// The transport's own "encryption" wins over the document's, and with neither the value is "none".
// The last row sets both "mlkem" and "own" and still expects "none", because a Vision transport
// over plain TCP ignores them.
TEST(RungOutbound, EncryptionRule) {
    struct Case {
        const char* doc;
        const char* expected;
    } cases[] = {
        {R"({"encryption":"mlkem","mainServer":{"transports":[{"kind":"xhttp","port":1,"path":"/p"}]}})", "mlkem"},
        {R"({"mainServer":{"transports":[{"kind":"xhttp","port":1,"path":"/p"}]}})", "none"},
        {R"({"encryption":"mlkem","mainServer":{"transports":[{"kind":"xhttp","port":1,"path":"/p","encryption":"own"}]}})", "own"},
        {R"({"encryption":"mlkem","mainServer":{"transports":[{"kind":"vision","port":1,"encryption":"own"}]}})", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(rung(json::parse(c.doc))["settings"]["vnext"][0]["users"][0]["encryption"], c.expected);
    }
}

// Vision is written only where the core carries it: RAW ("tcp", "raw") secured directly by TLS or
// REALITY. On any other stream it prints "tunneling request to" for each request and then refuses
// it, so the flow would make a rung that looks alive and carries nothing.
TEST(RungOutbound, VisionOnlyOverRawWithTlsOrReality) {
    // The rows also fix two details of matching: "TLS" in capitals counts as "tls", and a
    // transport's explicit "flow" is kept as written, so "xtls-rprx-vision-udp443" survives
    // although the kind is only "v".
    struct Case {
        const char* transport;
        // Puts the REALITY key and name on the main server. The rows that ask for "reality" need
        // it, since without them the transport would get the TLS form and the row would test
        // something else.
        bool reality_server;
        const char* flow;
    } cases[] = {
        {R"({"kind":"vision","port":443,"security":"reality"})", true, "xtls-rprx-vision"},
        {R"({"kind":"vision","port":443,"security":"tls"})", false, "xtls-rprx-vision"},
        {R"({"kind":"vision","port":443,"net":"raw","security":"TLS"})", false, "xtls-rprx-vision"},
        {R"({"kind":"v","port":443,"net":"tcp","security":"reality","flow":"xtls-rprx-vision-udp443"})", true,
         "xtls-rprx-vision-udp443"},
        {R"({"kind":"vision","port":443,"net":"ws","security":"tls"})", false, ""},
        {R"({"kind":"vision","port":443,"net":"grpc","security":"reality"})", true, ""},
        {R"({"kind":"vision","port":443,"net":"httpupgrade","security":"tls"})", false, ""},
        {R"({"kind":"vision","port":443,"net":"kcp","security":"tls"})", false, ""},
        {R"({"kind":"vision","port":443,"security":"none"})", false, ""},
        {R"({"kind":"vision","port":443,"security":""})", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        json main = c.reality_server ? json::parse(R"({"security":"reality","publicKey":"PK","serverName":"s"})")
                                     : json::object();
        main["transports"] = json::array({json::parse(c.transport)});
        const json doc{{"mainServer", main}};
        EXPECT_EQ(rung(doc)["settings"]["vnext"][0]["users"][0]["flow"], c.flow);
        // The form is worked out by a separate call and must agree with the outbound just built.
        // Every row asks for Vision, by its kind or by an explicit flow, so an empty flow here
        // always means that Vision was dropped.
        const OutboundForm f = rung_outbound_form(doc, 443, 0);
        EXPECT_EQ(f.vision_dropped, std::string(c.flow).empty());
    }
    // Inside VLESS's own encryption the core carries Vision on any stream.
    EXPECT_TRUE(core_carries_vision("ws", "tls", "mlkem768x25519plus.native.0rtt.key"));
    // "none" is a value of the encryption field but not an encryption, so it doesn't lift the rule
    // for "ws".
    EXPECT_FALSE(core_carries_vision("ws", "tls", "none"));
    // The same rule for a relay and the local exit.
    json relays{{"relayServers", json::parse(R"([{"host":"198.51.100.9","serverName":"s",
      "transports":[{"kind":"vision","port":443,"net":"ws","security":"tls"},{"kind":"vision","port":443,"security":"tls"}]}])")}};
    // The index selects a transport here, not a relay: the single relay has two transports, and 0
    // gives the "ws" one while 1 gives the plain TCP one. In AddressesAndNames, where no relay
    // lists more than one transport, each relay takes one index.
    EXPECT_EQ(build_relay_outbound(relays, "u", 0, "relay-0", FingerprintTexts::same("fp"), table())
                  ->outbound["settings"]["vnext"][0]["users"][0]["flow"], "");
    EXPECT_EQ(build_relay_outbound(relays, "u", 1, "relay-1", FingerprintTexts::same("fp"), table())
                  ->outbound["settings"]["vnext"][0]["users"][0]["flow"], "xtls-rprx-vision");
    // The server carries the public key and server name that build_local_exit insists on, so an
    // exit is built and only the "grpc" stream can empty the flow.
    const json noloc = json::parse(R"({"host":"198.51.100.41","port":443,"publicKey":"P","serverName":"n",
      "transports":[{"kind":"vision","port":443,"net":"grpc"}]})");
    EXPECT_EQ(build_local_exit(json{{"nolocServer", noloc}}, 0, "u", FingerprintTexts::same("fp"), table())
                  ->outbound["settings"]["vnext"][0]["users"][0]["flow"], "");
}

// The TLS form of an XHTTP transport keeps its XHTTP settings: without them the core asks "/"
// rather than the transport's path, and the server's XHTTP listener never answers.
TEST(RungOutbound, XhttpSettingsInTheTlsFormToo) {
    // The main server's own "host" is "m", but neither the TLS name nor the XHTTP host uses it;
    // both come from the host name handed to the builder.
    const json doc = json::parse(R"({"mainServer":{"host":"m","transports":[
      {"kind":"xhttp","port":8443,"path":"/x","mode":"packet-up","security":"tls"}]}})");
    const json o = rung(doc);
    EXPECT_EQ(o["streamSettings"]["security"], "tls");
    EXPECT_EQ(o["streamSettings"]["tlsSettings"]["serverName"], "node.pelbux.example");
    EXPECT_EQ(o["streamSettings"]["xhttpSettings"],
              json::parse(R"({"host":"node.pelbux.example","path":"/x","mode":"packet-up","xPaddingBytes":"100-1000"})"));
    // A relay's TLS name is its host there.
    json relay{{"relayServers", json::parse(R"([{"host":"198.51.100.9","domain":"front.example",
      "transports":[{"kind":"xhttp","port":443,"path":"/r","security":"tls"}]}])")}};
    const auto r = build_relay_outbound(relay, "u", 0, "relay-0", FingerprintTexts::same("fp"), table());
    // Stops the test when no relay was built, because the lines below dereference the result.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outbound["streamSettings"]["xhttpSettings"]["host"], "front.example");
    EXPECT_EQ(r->outbound["streamSettings"]["xhttpSettings"]["path"], "/r");
    // A non-XHTTP transport still has none.
    EXPECT_FALSE(rung(json::parse(R"({"mainServer":{"transports":[{"kind":"vision","port":443,"security":"tls"}]}})"))
                     ["streamSettings"].contains("xhttpSettings"));
}

// A transport that asks for REALITY on a server without the REALITY keys gets the TLS form, and
// that form says "tls": the core refuses "reality" without "realitySettings" at start.
TEST(RungOutbound, TlsFormWithoutRealityKeysSaysTls) {
    // Each row fails one condition of the REALITY form. The last has both the key and the name,
    // but the server's own "security" is "tls", so they don't count even though the transport asks
    // for "reality".
    const char* servers[] = {
        R"({"security":"reality","serverName":"s"})",  // no public key
        R"({"security":"reality","publicKey":"PK"})",  // no server name
        R"({"security":"tls","publicKey":"PK","serverName":"s"})",
    };
    for (const char* server : servers) {
        SCOPED_TRACE(server);
        json main = json::parse(server);
        main["transports"] = json::parse(R"([{"kind":"vision","port":443,"security":"reality"}])");
        auto o = rung(json{{"mainServer", main}});
        EXPECT_EQ(o["streamSettings"]["security"], "tls");
        // The name is the node's host in all three rows, although two of the servers have a
        // "serverName" of "s": in a rung's TLS form that field isn't used. The fingerprint moves
        // into "tlsSettings".
        EXPECT_EQ(o["streamSettings"]["tlsSettings"],
                  json::parse(R"({"serverName":"node.pelbux.example","allowInsecure":false,"fingerprint":"hellochrome_120"})"));
        EXPECT_FALSE(o["streamSettings"].contains("realitySettings"));
    }
    // Another security text of the transport stays as written.
    auto plain = rung(json::parse(R"({"mainServer":{"transports":[{"kind":"vision","port":443,"security":"none"}]}})"));
    EXPECT_EQ(plain["streamSettings"]["security"], "none");
    // The same for a relay whose transport asks for REALITY without a public key.
    json doc{{"relayServers", json::parse(R"([{"host":"r.example","serverName":"s",
      "transports":[{"kind":"vision","port":443,"security":"reality"}]}])")}};
    auto relay = build_relay_outbound(doc, "u", 0, "relay-0", FingerprintTexts::same("fp"), table());
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->outbound["streamSettings"]["security"], "tls");
    EXPECT_FALSE(relay->outbound["streamSettings"].contains("realitySettings"));
}

TEST(RungOutbound, WithoutMainServerTheDocumentDefaultsApply) {
    // With no "mainServer" object the network, security and flow are read from the top level of
    // the document.
    auto o = rung(json::parse(R"({"network":"ws","security":"tls","flow":""})"));
    EXPECT_EQ(o["streamSettings"]["network"], "ws");
    EXPECT_EQ(o["settings"]["vnext"][0]["users"][0]["flow"], "");
    // A document that isn't an object gives the built-in defaults instead of an exception, and
    // those defaults include Vision.
    EXPECT_EQ(rung(json::parse("[1]"))["settings"]["vnext"][0]["users"][0]["flow"], "xtls-rprx-vision");
}

TEST(RungOutbound, DialerProxyAndEmptyFingerprint) {
    // The dialer argument is the tag of another outbound, through which the core then dials this
    // rung. An empty fingerprint is passed on as an empty text, neither left out nor replaced by a
    // default.
    auto o = rung(kRealityMain, 0, std::string("relay-0"), "");
    EXPECT_EQ(o["streamSettings"]["sockopt"]["dialerProxy"], "relay-0");
    EXPECT_EQ(o["streamSettings"]["realitySettings"]["fingerprint"], "");
}

// The order is "domain", then "serverName", then "host". A "domain" that is present but empty
// behaves differently from a missing one: it skips "serverName", so the second row gives
// "r.example" and not "s.example".
TEST(RelayOutbound, TlsNames) {
    struct Case {
        const char* relay;
        const char* name;
    } cases[] = {
        {R"({"host":"r.example","domain":"d.example","serverName":"s.example"})", "d.example"},
        {R"({"host":"r.example","domain":"","serverName":"s.example"})", "r.example"},
        {R"({"host":"r.example","serverName":"s.example"})", "s.example"},
        {R"({"host":"r.example"})", "r.example"},
    };
    // The table is empty, so "r.example" doesn't resolve. The relay is built all the same, and its
    // TLS name comes from the document alone.
    auto resolver = table();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relay);
        json doc{{"relayServers", json::array({json::parse(c.relay)})}};
        auto r = build_relay_outbound(doc, "u", 0, "relay-0", FingerprintTexts::same("fp"), resolver);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->outbound["streamSettings"]["tlsSettings"]["serverName"], c.name);
        EXPECT_EQ(r->outbound["streamSettings"]["security"], "tls");
        EXPECT_FALSE(r->outbound.contains("mux"));
        // A relay is the first hop and dials for itself, so it names no further outbound.
        EXPECT_FALSE(r->outbound["streamSettings"]["sockopt"].contains("dialerProxy"));
    }
}

TEST(RelayOutbound, AddressesAndNames) {
    json doc{{"relayServers", json::array({json::parse(R"({"host":"203.0.113.5"})"),
                                           json::parse(R"({"host":"gone.example"})"),
                                           json::parse(R"({"host":"2001:db8::5"})"),
                                           json::parse(R"({"host":"ok.example","publicKey":"PK","serverName":"s",
                                                           "transports":[{"kind":"vision","port":8443}]})"),
                                           json::parse(R"({"host":""})")})}};
    // Only "ok.example" resolves. Of the other hosts, two are address literals, one is a name that
    // fails and one is empty.
    auto resolver = table({{"ok.example", ip("198.51.100.9")}});
    auto literal = build_relay_outbound(doc, "u", 0, "relay-0", FingerprintTexts::same("fp"), resolver);
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->ipv4, ip("203.0.113.5"));
    EXPECT_FALSE(literal->name);
    auto gone = build_relay_outbound(doc, "u", 1, "relay-1", FingerprintTexts::same("fp"), resolver);
    // A name that doesn't resolve doesn't cost the relay: the name itself stays as the address,
    // and it is also reported in "name" while "ipv4" stays empty.
    EXPECT_EQ(gone->outbound["settings"]["vnext"][0]["address"], "gone.example");
    EXPECT_FALSE(gone->ipv4);
    EXPECT_EQ(gone->name, std::optional<std::string>("gone.example"));
    // An IPv6 literal leaves both fields empty: there is no name left to resolve and no IPv4
    // address to report. Code that reads the result must not assume that one of the two is set.
    auto v6 = build_relay_outbound(doc, "u", 2, "relay-2", FingerprintTexts::same("fp"), resolver);
    EXPECT_FALSE(v6->name);
    EXPECT_FALSE(v6->ipv4);
    auto ok = build_relay_outbound(doc, "u", 3, "relay-3", FingerprintTexts::same("fp"), resolver);
    // Once resolved, the address replaces the name in "vnext", while the server name sent in the
    // handshake stays the document's.
    EXPECT_EQ(ok->outbound["settings"]["vnext"][0]["address"], "198.51.100.9");
    EXPECT_EQ(ok->outbound["settings"]["vnext"][0]["port"], 8443);
    EXPECT_EQ(ok->outbound["streamSettings"]["realitySettings"]["serverName"], "s");
    // An empty host gives no relay, and neither does index 5 in a list of five. A rung's node
    // index, by contrast, is clamped to the last transport.
    EXPECT_FALSE(build_relay_outbound(doc, "u", 4, "relay-4", FingerprintTexts::same("fp"), resolver));
    EXPECT_FALSE(build_relay_outbound(doc, "u", 5, "relay-5", FingerprintTexts::same("fp"), resolver));
}

TEST(LocalExit, KeyRulesAndTransportClamp) {
    auto resolver = table({{"noloc.example", ip("198.51.100.30")}});
    const json good = json::parse(R"({"host":"noloc.example","port":443,"publicKey":"NPK","serverName":"n.example",
      "transports":[{"kind":"vision","port":443},{"kind":"vision","port":2443}]})");
    // Index 5 with two transports is clamped to the last, whose port 2443 then wins over the
    // server's 443.
    auto exit = build_local_exit(json{{"nolocServer", good}}, 5, "u", FingerprintTexts::same("fp"), resolver);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->outbound["tag"], "proxy-noloc");
    EXPECT_EQ(exit->outbound["settings"]["vnext"][0]["port"], 2443);
    EXPECT_EQ(exit->outbound["settings"]["vnext"][0]["address"], "198.51.100.30");
    EXPECT_EQ(exit->outbound["streamSettings"]["realitySettings"]["serverName"], "n.example");
    EXPECT_EQ(exit->ipv4, ip("198.51.100.30"));

    // Each text spoils one required field. A value of the wrong type is refused like an empty one,
    // without an exception. The two ports lie outside 16 bits: if narrowed before the range check,
    // 65536 would become 0 and -443 would become 65093.
    for (const char* broken : {R"({"publicKey":""})", R"({"serverName":5})", R"({"port":65536})",
                               R"({"port":-443})", R"({"host":""})"}) {
        SCOPED_TRACE(broken);
        json s = good;
        // The patch is merged over a fresh copy, so each row differs from the working server in a
        // single field.
        s.update(json::parse(broken));
        EXPECT_FALSE(build_local_exit(json{{"nolocServer", s}}, 0, "u", FingerprintTexts::same("fp"), resolver));
    }
}

TEST(BindOutboundToUplink, Cases) {
    struct Case {
        const char* device;
        const char* address;
        bool send_through;
        bool sockopt;
    } cases[] = {
        {"enp3s0", "192.168.1.10", true, true},
        {"Tun0", "192.168.1.10", true, false},
        {"myTUNnel", "192.168.1.10", true, false},
        {"tap-x", "192.168.1.10", true, false},
        {"eth0", "127.0.0.2", false, true},
        {"eth0", "0.0.0.0", false, true},
        {"eth0", "192.168.001.1", false, true},
        {"", "10.0.0.2", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.device << " " << c.address);
        json o = json{{"tag", "direct"}, {"streamSettings", {{"network", "tcp"}}}};
        bind_outbound_to_uplink(o, Uplink{c.device, c.address});
        EXPECT_EQ(o.contains("sendThrough"), c.send_through);
        if (c.send_through) {
            EXPECT_EQ(o["sendThrough"], c.address);
        }
        if (c.sockopt) {
            // The "network" set above is gone: binding replaces the whole "streamSettings" object
            // and doesn't merge into it. Other stream settings therefore have to be written after
            // the binding.
            EXPECT_EQ(o["streamSettings"], json::parse(std::string(R"({"sockopt":{"interface":")") + c.device +
                                                       R"(","mark":255}})"));
        } else {
            EXPECT_EQ(o["streamSettings"], json::parse(R"({"network":"tcp"})"));
        }
    }
    json untouched = json{{"tag", "direct"}};
    bind_outbound_to_uplink(untouched, std::nullopt);
    EXPECT_EQ(untouched, json({{"tag", "direct"}}));
}

TEST(ProbeInbound, Accounts) {
    // The core's HTTP proxy inbound on a Unix socket of mode 0600; no port of its own.
    auto in = build_probe_inbound(probe_credentials("/run/pelbux/core/probe.sock", "pw"), 3);
    EXPECT_EQ(in, json::parse(R"({"tag":"probe-in","listen":"/run/pelbux/core/probe.sock,0600","protocol":"http",
      "settings":{"accounts":[{"user":"probe","pass":"pw"},
      {"user":"probe-0","pass":"pw"},{"user":"probe-1","pass":"pw"},{"user":"probe-2","pass":"pw"}]}})"));
    // With no rungs the plain account remains, so the list is never empty.
    EXPECT_EQ(build_probe_inbound(probe_credentials("/p.sock", "pw"), 0)["settings"]["accounts"].size(), 1u);
}

}  // namespace
}  // namespace pelbux::config
