#include "commands/desktop_tun/session/xray_counters.hpp"

#include "commands/desktop_tun/session/dial_target.hpp"
#include "pelbux/engine_settings.hpp"

#include <gtest/gtest.h>

namespace pelbux::session {
namespace {

using TE = TransportErrorClass;

TEST(TransportErrorClass, PhrasesAndLocalConnections) {
    const std::pair<const char*, std::optional<TE>> cases[] = {
        {"read tcp 127.0.0.1:10808->127.0.0.1:52000: read: connection reset by peer", std::nullopt},
        {"read tcp 198.18.0.1:40000->203.0.113.5:443: read: connection reset by peer", TE::Reset},
        {"read tcp 169.254.3.3:1->203.0.113.5:443: i/o timeout", std::nullopt},
        {"read tcp [::1]:5->[::1]:6: connection reset by peer", std::nullopt},
        // Transport phrases win even on local connections.
        {"127.0.0.1:1->127.0.0.1:2 failed to POST", TE::Transport},
        {"http2: client connection lost", TE::Transport},
        {"write: closed pipe", TE::Transport},
        // The core's XHTTP upload failure.
        {"transport/internet/splithttp: failed to send upload > unexpected EOF", TE::Transport},
        {"198.18.0.1:4->203.0.113.5:443: failed to send upload > i/o timeout", TE::Transport},
        {"dial tcp 203.0.113.5:443: i/o timeout", TE::Timeout},
        {"connection timed out", TE::Timeout},
        {"context deadline exceeded", TE::Timeout},
        {"wsarecv: An existing connection was forcibly closed", TE::Reset},
        {"the host did not properly respond", TE::Timeout},
        // A line ending in a blank before "->" has an empty last word: no local exemption.
        {"conn  ->127.0.0.1:1 connection reset by peer", TE::Reset},
        {"Connection Reset By Peer", std::nullopt},  // case-sensitive
        {"all fine", std::nullopt},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(classify_transport_error(line), want) << line;
}

TEST(CertMismatchKind, NameAfterNotComparedWithTheDialTexts) {
    DialTexts t{"node.example", "relay.example", "203.0.113.5", ""};
    const std::pair<const char*, int> cases[] = {
        {"x509: certificate is valid for a.example, not node.example.", 0},
        {"x509: certificate is valid for a.example, not NODE.example", 0},
        {"x509: certificate is valid for a.example, not relay.example\"", 1},
        {"x509: certificate is valid for a.example, not relay.example, more", 1},
        {"x509: certificate is valid for a.example, not 'node.example');:",
         2},  // quote ends it first: empty
        {"x509: certificate is valid for a.example, not node.example);:", 0},
        {"x509: certificate is valid for a.example, not other.example", 2},
        {"x509: certificate is valid for node.example", 2},
        {"x509: certificate is valid for x, not ", 2},
        // The core wraps a dial error in brackets.
        {"common/retry: [tls: failed to verify certificate: x509: certificate is valid for "
         "a.example, not node.example] > common/retry: all retry attempts failed",
         0},
        {"common/retry: [x509: certificate is valid for a.example, not relay.example).]", 1},
        {"common/retry: [x509: certificate is valid for a.example, not ]", 2},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(cert_mismatch_kind(line, t), want) << line;
    DialTexts same{"same.example", "same.example", "", ""};
    EXPECT_EQ(cert_mismatch_kind("..., not same.example", same), 2);
    DialTexts empty{};
    EXPECT_EQ(cert_mismatch_kind("..., not x", empty), 2);
}

uint64_t fixed_now() {
    return 4242;
}

TEST(CountXrayLine, EachCounterFromItsLines) {
    auto c = new_xray_counters();
    set_dial_target(*c, "node.example", "", "203.0.113.5");
    const char* lines[] = {
        // One log line, written in two pieces.
        ("[Info] proxy/vless: tunneling request to tcp:r1---sn-abc.googlevideo.com:443 via "
         "203.0.113.5:443"),
        "[Info] tunneling request to tcp:example.org:443 via 203.0.113.5:443",
        "dial tcp 198.18.0.1:0->203.0.113.5:443: bind: cannot assign requested address",
        "dial udp 1.1.1.1:53: bind: x",
        "failed to lookup ip for domain example.org",
        "dns: record not found",
        "tls: x509: certificate is valid for cdn.example, not node.example",
        "tls: x509: certificate is valid for cdn.example, not other.example",
        "REALITY: received real certificate",
        "read tcp 198.18.0.1:4->203.0.113.5:443: i/o timeout",
        "read tcp 198.18.0.1:4->203.0.113.5:443: connection reset by peer",
        "failed to POST",
        "plain line",
    };
    for (const char* l : lines) count_xray_line(*c, l, 3, fixed_now);
    EXPECT_EQ(c->attempts, 2u);
    EXPECT_EQ(c->video_requests, 1u);
    EXPECT_EQ(c->bind_failures, 2u);
    EXPECT_EQ(c->resolve_failures, 2u);
    EXPECT_EQ(c->x509_mismatches, 2u);
    EXPECT_EQ(c->x509_node_mismatches, 1u);
    EXPECT_EQ(c->real_certificates, 1u);
    EXPECT_EQ(c->timeouts, 1u);
    EXPECT_EQ(c->resets, 1u);
    EXPECT_EQ(c->transport_errors, 1u);
    EXPECT_EQ(c->last_event_ms, 4242u);
    EXPECT_EQ(c->tun_up_generation, 0u);
}

// With sniffing that only routes, the core's request line names the address and its sniffed-name
// line names the host; the two lines of one request carry its id and count once.
TEST(CountXrayLine, VideoRequestsOncePerRequestFromEitherLine) {
    auto c = new_xray_counters();
    const std::string video = "r1---sn-abc." + std::string(settings::kVideoHostWord) + ".com";
    const std::string lines[] = {
        // Request 11: sniffed name, then the request line with the address.
        "2026/01/01 00:00:00.000001 [Info] [11] app/dispatcher: sniffed domain: " + video,
        "2026/01/01 00:00:00.000002 [Info] [11] proxy/vless/outbound: tunneling request to "
        "tcp:142.250.1.1:443 via 203.0.113.5:443",
        // Request 12: without routing-only sniffing both lines name the host.
        "[Info] [12] app/dispatcher: sniffed domain: " + video,
        "[Info] [12] proxy/vless/outbound: tunneling request to tcp:" + video + ":443 via 203.0.113.5:443",
        // Request 13: only the request line.
        "[Info] [13] proxy/vless/outbound: tunneling request to tcp:" + video + ":443 via 203.0.113.5:443",
        // Another site, and a request line without an id (counted as before).
        "[Info] [14] app/dispatcher: sniffed domain: example.org",
        "tunneling request to tcp:" + video + ":443 via 203.0.113.5:443",
    };
    for (const auto& l : lines) count_xray_line(*c, l, 1, fixed_now);
    EXPECT_EQ(c->video_requests, 4u);
    EXPECT_EQ(c->attempts, 4u);  // the sniffed-name lines are no attempts

    EXPECT_EQ(request_id_of("2026/01/01 00:00:00.1 [Info] [1234567890] a: b"), 1234567890u);
    EXPECT_EQ(request_id_of("[Warning] [::1]:5 [] [x] no id"), std::nullopt);
}

TEST(CountXrayLine, TunUpMarksTheReadersGeneration) {
    auto c = new_xray_counters();
    count_xray_line(*c, "[Info] proxy/tun: pelbux0 up", 2);
    EXPECT_EQ(c->tun_up_generation, 2u);
    // A late line from the previous start carries that start's older generation.
    count_xray_line(*c, "[Info] proxy/tun: pelbux0 up", 1);
    EXPECT_EQ(c->tun_up_generation, 1u);
    count_xray_line(*c, "[Info] proxy/tun: pelbux0 up again", 5);
    count_xray_line(*c, "[Info] interface up", 5);
    EXPECT_EQ(c->tun_up_generation, 1u);
    EXPECT_EQ(c->last_event_ms, 0u);
}

TEST(RecordDialLine, EntryAddressOfTheDialTarget) {
    auto c = new_xray_counters();
    set_dial_target(*c, "n", "", "node.example", "203.0.113.5");
    record_dial_line(*c, "transport/internet/tcp: dialing TCP to tcp:203.0.113.5:443");
    record_dial_line(*c, "tunneling request to tcp:site.example:443 via 203.0.113.5:443");
    EXPECT_EQ(c->ledger.ledger.dials, 1u);
    EXPECT_TRUE(c->ledger.ledger.pending.empty());
}

TEST(SetDialTarget, ReplacesTextsAndEmptiesTheLedger) {
    auto c = new_xray_counters();
    set_dial_target(*c, "n", "r", "203.0.113.5");
    record_dial_line(*c, "dialing TCP to tcp:203.0.113.5:443");
    EXPECT_EQ(c->ledger.ledger.pending.size(), 1u);
    set_dial_target(*c, "n2", "", "198.51.100.7");
    EXPECT_TRUE(c->ledger.ledger.pending.empty());
    EXPECT_EQ(c->ledger.ledger.dials, 0u);
    EXPECT_EQ(c->copy_dial_texts().entry_host, "198.51.100.7");
}

}  // namespace
}  // namespace pelbux::session

namespace pelbux::session {
namespace {

TEST(DialTarget, NodeAndRelayOfTheRung) {
    const auto doc = nlohmann::json::parse(R"({
        "mainServer": {"host": "node.example", "serverName": "sni.node"},
        "relayServers": [{"host": "relay.example", "serverName": "sni.relay", "port": 8443}]})");
    struct Case {
        size_t relay, node;
        DialTexts want;
    };
    const Case cases[] = {
        {0, 0, {"sni.node", "sni.relay", "relay.example", ""}},
        {1, 0, {"sni.node", "", "node.example", ""}},   // past the relay list: direct
        {1, 9, {"sni.node", "", "node.example", ""}},   // node index clamped to the last
    };
    const config::TableResolver names({{"relay.example", 0xCB007109u}, {"node.example", 0xCB007105u}});
    for (const auto& c : cases) {
        DialTexts got = dial_target(doc, c.relay, c.node, 443, std::nullopt, names);
        EXPECT_EQ(got.node_sni, c.want.node_sni);
        EXPECT_EQ(got.relay_sni, c.want.relay_sni);
        EXPECT_EQ(got.entry_host, c.want.entry_host);
    }
    // The entry address is what the configuration dials: the relay's resolved address, the
    // server address of a direct rung when it is given, else the node host's.
    EXPECT_EQ(dial_target(doc, 0, 0, 443, 0xC6336407u, names).entry_address, "203.0.113.9");
    EXPECT_EQ(dial_target(doc, 1, 0, 443, 0xC6336407u, names).entry_address, "198.51.100.7");
    EXPECT_EQ(dial_target(doc, 1, 0, 443, std::nullopt, names).entry_address, "203.0.113.5");
    const config::TableResolver nothing({});
    EXPECT_EQ(dial_target(doc, 0, 0, 443, std::nullopt, nothing).entry_address, "");
    // Without a main server there is no node; a host of another type reads as empty.
    DialTexts none = dial_target(nlohmann::json::object(), 0, 0, 443, std::nullopt, nothing);
    EXPECT_EQ(none.node_sni, "");
    EXPECT_EQ(none.entry_host, "");
    DialTexts odd = dial_target(nlohmann::json::parse(R"({"mainServer":{"host":5,"serverName":"s"}})"), 0, 0,
                                443, std::nullopt, nothing);
    EXPECT_EQ(odd.node_sni, "s");
    EXPECT_EQ(odd.entry_host, "");
}

}  // namespace
}  // namespace pelbux::session
