// The connect configuration model: transport items, transport lists of each server kind, extra
// ports, pre-flight endpoints, labels, the ladder.
#include <gtest/gtest.h>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/ladder.hpp"
#include "commands/desktop_tun/config/transports.hpp"

namespace pelbux::config {
namespace {

using nlohmann::json;

struct ItemCase {
    const char* name;
    const char* item;
    bool valid;
    const char* net = "";
    const char* security = "";
    const char* flow = "";
    uint16_t port = 0;
};

TEST(ParseTransport, ItemRules) {
    const ItemCase cases[] = {
        {"vision defaults", R"({"kind":"vision","port":443})", true, "tcp", "reality", "xtls-rprx-vision", 443},
        {"xhttp with path", R"({"kind":"xhttp","port":443,"path":"/p","flow":"x"})", true, "xhttp", "reality", "", 443},
        {"xhttp without path", R"({"kind":"xhttp","port":443})", false},
        {"xhttp empty path", R"({"kind":"xhttp","port":443,"path":""})", false},
        {"no port", R"({"kind":"vision"})", false},
        {"port zero", R"({"kind":"vision","port":0})", false},
        {"negative port", R"({"kind":"vision","port":-5})", false},
        {"fraction port", R"({"kind":"vision","port":443.5})", false},
        {"port as text", R"({"kind":"vision","port":"443"})", false},
        {"kind not text", R"({"kind":1,"port":443})", false},
        {"empty kind accepted", R"({"kind":"","port":443})", true, "tcp", "reality", "xtls-rprx-vision", 443},
        {"port low bits", R"({"kind":"v","port":70000})", true, "tcp", "reality", "xtls-rprx-vision", 4464},
        {"empty net and security count", R"({"kind":"v","port":1,"net":"","security":""})", true, "", "", "xtls-rprx-vision", 1},
        {"empty flow defaults", R"({"kind":"v","port":1,"flow":""})", true, "tcp", "reality", "xtls-rprx-vision", 1},
        {"net of another type", R"({"kind":"v","port":1,"net":5})", true, "tcp", "reality", "xtls-rprx-vision", 1},
        {"not an object", R"([1,2])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = parse_transport(json::parse(c.item));
        ASSERT_EQ(t.has_value(), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(t->net, c.net);
        EXPECT_EQ(t->security, c.security);
        EXPECT_EQ(t->flow, c.flow);
        EXPECT_EQ(t->port, c.port);
    }
}

TEST(ParseTransport, OptionalTextsAndModes) {
    auto t = parse_transport(json::parse(
        R"({"kind":"xhttp","port":8443,"path":"/x","mode":"","encryption":"","serverName":""})"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mode, "auto");
    EXPECT_EQ(t->encryption, "");  // an empty text counts as a value
    EXPECT_FALSE(t->server_name.has_value());
    EXPECT_EQ(t->path, std::optional<std::string>("/x"));
}

TEST(ParseTransports, ValidItemsWinOverSynthesisAndFallback) {
    const json server = json::parse(
        R"({"transports":[{"kind":"vision","port":443},{"kind":"vision"}],"xhttpPath":"/p"})");
    auto list = parse_transports(server, 9999, "tcp", "tls", "f", 8443);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].port, 443);
}

TEST(ParseTransports, SynthesizedXhttpAndFallback) {
    auto xhttp = parse_transports(json::parse(R"({"xhttpPath":"/p","encryption":"mlkem"})"), 443,
                                  "tcp", "tls", "xtls-rprx-vision", 8443);
    ASSERT_EQ(xhttp.size(), 1u);
    EXPECT_EQ(xhttp[0].kind, "xhttp");
    EXPECT_EQ(xhttp[0].security, "reality");  // the security argument is not used
    EXPECT_EQ(xhttp[0].flow, "");
    EXPECT_EQ(xhttp[0].port, 8443);
    EXPECT_EQ(xhttp[0].encryption, "mlkem");

    auto empty_path = parse_transports(json::parse(R"({"xhttpPath":""})"), 443, "tcp", "tls",
                                       "xtls-rprx-vision", 8443);
    ASSERT_EQ(empty_path.size(), 1u);
    EXPECT_EQ(empty_path[0].kind, "vision");
    EXPECT_EQ(empty_path[0].port, 443);
    EXPECT_EQ(empty_path[0].security, "tls");

    auto plain = parse_transports(nullptr, 443, "tcp", "tls", "", 0);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].kind, "plain");
}

TEST(RelayTransports, DefaultsPortsAndFlows) {
    struct Case {
        const char* relay;
        const char* kind;
        const char* flow;
        uint16_t port;
        const char* security;
    } cases[] = {
        {R"({"host":"r","flow":""})", "plain", "", 443, "tls"},
        {R"({"host":"r"})", "vision", "xtls-rprx-vision", 443, "tls"},
        {R"({"host":"r","port":70000})", "vision", "xtls-rprx-vision", 4464, "tls"},
        {R"({"host":"r","port":-1})", "vision", "xtls-rprx-vision", 443, "tls"},
        {R"({"host":"r","port":"8443"})", "vision", "xtls-rprx-vision", 443, "tls"},
        {R"({"host":"r","security":""})", "vision", "xtls-rprx-vision", 443, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relay);
        json doc{{"relayServers", json::array({json::parse(c.relay)})}};
        auto list = relay_transports(doc);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].transport.kind, c.kind);
        EXPECT_EQ(list[0].transport.flow, c.flow);
        EXPECT_EQ(list[0].transport.port, c.port);
        EXPECT_EQ(list[0].transport.security, c.security);
        EXPECT_EQ(list[0].server.value("host", ""), "r");
    }
}

TEST(RelayServers, ListOrLoneRelay) {
    EXPECT_EQ(read_relay_servers(json::parse(R"({"relayServers":[1,"x"],"relayServer":{"host":"lone"}})")).size(), 1u);
    EXPECT_EQ(read_relay_servers(json::parse(R"({"relayServers":[1,"x"],"relayServer":{"host":"lone"}})"))[0]["host"], "lone");
    EXPECT_EQ(read_relay_servers(json::parse(R"({"relayServers":[{"host":"a"},2,{"host":"b"}],"relayServer":{"host":"lone"}})")).size(), 2u);
    EXPECT_TRUE(read_relay_servers(json::parse(R"([{"relayServer":{}}])")).empty());
}

TEST(MainTransports, SecurityIsRealityAndDefaultPortIsTheCallers) {
    auto list = main_transports(json::parse(R"({"mainServer":{"host":"m","security":"tls"}})"), 2053);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].transport.security, "reality");
    EXPECT_EQ(list[0].transport.port, 2053);
    EXPECT_TRUE(main_transports(json::parse(R"({"mainServer":[]})"), 443).empty());
    EXPECT_TRUE(main_transports(json::parse("[1]"), 443).empty());
}

TEST(ExtraPorts, FirstPresentKeyDecides) {
    EXPECT_TRUE(read_extra_ports(json::parse(R"({"extraPorts":"x","xhttpAltPorts":[8443]})")).empty());
    EXPECT_EQ(read_extra_ports(json::parse(R"({"extraPorts":[0,8443,8443,70000,"9",-1,2.5,65535]})")),
              (std::vector<uint16_t>{8443, 8443, 65535}));
    EXPECT_EQ(read_extra_ports(json::parse(R"({"extra_ports":[1],"xhttpAltPorts":[2]})")), (std::vector<uint16_t>{1}));
    EXPECT_EQ(read_extra_ports(json::parse(R"({"xhttpAltPorts":[2]})")), (std::vector<uint16_t>{2}));
}

TEST(TransportNode, HostAndSniRules) {
    Transport t;
    t.port = 443;
    t.net = "tcp";
    t.kind = "vision";
    auto node = transport_node(json::parse(R"({"host":" h ","serverName":"s"})"), t);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->endpoint_key(), "h:443@s");
    EXPECT_FALSE(transport_node(json::parse(R"({"host":" \u00a0 ","serverName":"s"})"), t));
    EXPECT_FALSE(transport_node(json::parse(R"({"host":"h"})"), t));
    t.server_name = "own";
    EXPECT_EQ(transport_node(json::parse(R"({"host":"h","serverName":"s"})"), t)->sni, "own");
}

TEST(DescribeNode, Texts) {
    Transport vision;
    vision.kind = "vision";
    vision.net = "tcp";
    vision.port = 443;
    EXPECT_EQ(describe_node(json::parse(R"({"host":"h","serverName":"s"})"), vision), "h:443 TCP Vision, sni=s");
    Transport xhttp;
    xhttp.kind = "xhttp";
    xhttp.net = "xhttp";
    xhttp.port = 8443;
    EXPECT_EQ(describe_node(json::parse(R"({"host":"  "})"), xhttp), "  :8443 XHTTP");
    EXPECT_EQ(describe_node(json::parse(R"({"host":5})"), xhttp), "?:8443 XHTTP");
    xhttp.net = "сеть";
    EXPECT_EQ(describe_node(json::object(), xhttp), "?:8443 СЕТЬ");
}

TEST(ServerLabel, FallsBackToHost) {
    auto l = server_label(json::parse(R"({"host":"h","label":{"ru":""}})"));
    EXPECT_EQ(l.ru, "h");
    EXPECT_EQ(l.en, "h");
    auto both = server_label(json::parse(R"({"host":"h","label":{"ru":"Москва","en":"Moscow"}})"));
    EXPECT_EQ(both.ru, "Москва");
    EXPECT_EQ(both.en, "Moscow");
    EXPECT_EQ(server_label(json::parse(R"({"label":{"en":1}})")).en, "");
}

TEST(Ladder, Construction) {
    struct Case {
        size_t relays, mains;
        Ladder expected;
    } cases[] = {
        {0, 0, {{0, 0}}},
        {0, 3, {{0, 0}, {0, 1}, {0, 2}}},
        {1, 1, {{0, 0}, {1, 0}}},
        {2, 3, {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {2, 0}}},
        {3, 1, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        {1, 3, {{0, 0}, {0, 1}, {0, 2}, {1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.relays << " relays, " << c.mains << " mains");
        EXPECT_EQ(build_ladder(c.relays, c.mains), c.expected);
    }
}

TEST(Ladder, FromDocumentAndLabels) {
    const json doc = json::parse(R"({
      "relayServers":[{"host":"r1","serverName":"rs","label":{"ru":"Р","en":"R"}}],
      "mainServer":{"host":"m","serverName":"ms","transports":[{"kind":"vision","port":443},{"kind":"vision","port":8443}]}})");
    const Ladder ladder = build_ladder(doc, 443);
    EXPECT_EQ(ladder, (Ladder{{0, 0}, {0, 1}, {1, 0}}));
    auto labels = rung_labels(doc, ladder, 443);
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0].relay->en, "R");
    EXPECT_FALSE(labels[0].direct);
    EXPECT_TRUE(labels[2].direct);
    EXPECT_FALSE(labels[2].relay.has_value());
    EXPECT_EQ(labels[2].node->ru, "m");
    EXPECT_TRUE(rung_labels(json::object(), {{0, 0}}, 443)[0].direct);
}

// A transport without TLS/REALITY whose VLESS encryption is "none" would send the user id and all
// traffic readable (the core checks this only for the flat outbound form, not for "vnext"): it
// never becomes part of a rung, and the ladder keeps its order over the rest.
TEST(LadderPlan, CleartextTransportsLeftOut) {
    struct Case {
        const char* doc;
        Ladder expected;
        size_t notes;
    } cases[] = {
        // Node 1 in the clear: the rungs skip it.
        {R"({"mainServer":{"host":"m","transports":[{"kind":"vision","port":443,"security":"tls"},
            {"kind":"plain","port":80,"security":"none","flow":"x"},{"kind":"vision","port":8443,"security":"tls"}]}})",
         {{0, 0}, {0, 2}}, 1},
        // Node 0 in the clear: relays chain to the first usable node, and so does the direct rung.
        {R"({"relayServers":[{"host":"r","serverName":"rs"}],
            "mainServer":{"host":"m","transports":[{"kind":"p","port":80,"security":""},{"kind":"vision","port":443,"security":"tls"}]}})",
         {{0, 1}, {1, 1}}, 1},
        // A relay in the clear: its rungs go; the others keep their places.
        {R"({"relayServers":[{"host":"r0","security":"none"},{"host":"r1"},{"host":"r2"}],
            "mainServer":{"host":"m","transports":[{"kind":"vision","port":443,"security":"tls"},{"kind":"vision","port":8443,"security":"tls"}]}})",
         {{1, 0}, {1, 1}, {2, 0}, {3, 0}}, 1},
        // Every relay in the clear: direct rungs only.
        {R"({"relayServers":[{"host":"r0","security":"NONE"}],"mainServer":{"host":"m","transports":[{"kind":"vision","port":443,"security":"tls"}]}})",
         {{1, 0}}, 1},
        // VLESS's own encryption is no clear text, whatever the stream.
        {R"({"encryption":"mlkem768x25519plus.native.0rtt.k","mainServer":{"host":"m","transports":[
            {"kind":"xhttp","port":80,"path":"/p","security":"none"}]}})",
         {{0, 0}}, 0},
        // The fallback transport of a document without servers takes the document's security.
        {R"({"security":"none"})", {}, 1},
        {R"({"mainServer":{"host":"m","transports":[{"kind":"p","port":80,"security":"none"}]}})", {}, 1},
        // Vision on a stream the core cannot carry it on: kept, with a note.
        {R"({"mainServer":{"host":"m","transports":[{"kind":"vision","port":443,"net":"ws","security":"tls"}]}})",
         {{0, 0}}, 1},
        {R"({"mainServer":{"host":"m","transports":[{"kind":"vision","port":443,"security":"tls"}]}})", {{0, 0}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        const LadderPlan plan = plan_ladder(json::parse(c.doc), 443);
        EXPECT_EQ(plan.ladder, c.expected);
        EXPECT_EQ(plan.notes.size(), c.notes);
    }
    // The note names the transport.
    const LadderPlan one = plan_ladder(json::parse(cases[0].doc), 443);
    ASSERT_EQ(one.notes.size(), 1u);
    EXPECT_TRUE(one.notes[0].starts_with("транспорт узла m:80 TCP не взят в лестницу")) << one.notes[0];
}

TEST(PreflightNodes, RelaysFirstEachKeyOnce) {
    const json doc = json::parse(R"({
      "relayServers":[{"host":"h","serverName":"s"},{"host":"h","serverName":"s"},{"host":" ","serverName":"s"}],
      "mainServer":{"host":"m","serverName":"ms","transports":[{"kind":"vision","port":443},{"kind":"vision","port":443}]}})");
    auto nodes = preflight_node_list(doc, 443);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].endpoint_key(), "h:443@s");
    EXPECT_EQ(nodes[1].endpoint_key(), "m:443@ms");
}

TEST(ConnectConfigText, ParsingIsBoundedAndRepairsUtf8) {
    EXPECT_EQ(connect_config_or_empty(std::nullopt), json::object());
    EXPECT_EQ(connect_config_or_empty(std::string("{bad")), json::object());
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_EQ(connect_config_or_empty(deep), json::object());
    auto repaired = connect_config_or_empty(std::string("{\"mainServer\":{\"host\":\"h\xff\"}}"));
    EXPECT_EQ(repaired["mainServer"]["host"], "h\xEF\xBF\xBD");
    auto fallback = tunnel_config_document(std::string("not json"));
    EXPECT_EQ(fallback["flow"], "");
    EXPECT_EQ(fallback["mux"], json({{"enabled", false}}));
    EXPECT_EQ(tunnel_config_document(std::string("[1]")), json::parse("[1]"));
}

TEST(ProbeHosts, TrimmedTextsOnly) {
    EXPECT_EQ(noloc_probe_hosts(json::parse(R"({"nolocServer":{"probeHosts":[" a ",1,"","  ","b"]}})")),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(noloc_probe_hosts(json::parse(R"({"nolocServer":{"probeHosts":"a"}})")).empty());
}

}  // namespace
}  // namespace pelbux::config
