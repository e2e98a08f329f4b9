#include "commands/desktop_tun/session/xray_counters.hpp"

#include "commands/desktop_tun/session/dial_target.hpp"
#include "commands/desktop_tun/session/tun_wait.hpp"
#include "fake_runner.hpp"
#include "pelbux/engine_settings.hpp"

#include <gtest/gtest.h>

namespace pelbux::session {
namespace {

using TE = TransportErrorClass;

TEST(TransportErrorClass, PhrasesAndLocalConnections) {
    const std::pair<const char*, std::optional<TE>> cases[] = {
        {"read tcp 127.0.0.1:10808->127.0.0.1:52000: read: connection reset by peer", std::nullopt},
        {"read tcp 192.168.1.20:40000->203.0.113.5:443: read: connection reset by peer", TE::Reset},
        {"read tcp 169.254.3.3:1->203.0.113.5:443: i/o timeout", std::nullopt},
        {"read tcp [::1]:5->[::1]:6: connection reset by peer", std::nullopt},
        // The probe gate's socket file: a probe that hung up.
        {"proxy/vless/outbound: failed to transfer request payload > read unix "
         "/run/pelbux/core/probe.sock->@: read: connection reset by peer",
         std::nullopt},
        // Transport phrases win even on local connections.
        {"127.0.0.1:1->127.0.0.1:2 failed to POST", TE::Transport},
        {"http2: client connection lost", TE::Transport},
        {"write: closed pipe", TE::Transport},
        // The core's XHTTP upload failure.
        {"transport/internet/splithttp: failed to send upload > unexpected EOF", TE::Transport},
        {"192.168.1.20:4->203.0.113.5:443: failed to send upload > i/o timeout", TE::Transport},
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

// The outcome line of a request whose tries failed, as the core prints it.
std::string failed_request(int id, const std::string& errors) {
    return "[Info] [" + std::to_string(id) +
           "] app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
           "proxy/vless/outbound: failed to find an available destination > common/retry: [" +
           errors + "] > common/retry: all retry attempts failed";
}

TEST(CountXrayLine, EachCounterFromItsLines) {
    auto c = new_xray_counters();
    set_dial_target(*c, "node.example", "", "203.0.113.5");
    const std::string lines[] = {
        ("[Info] [1] proxy/vless/outbound: tunneling request to "
         "tcp:r1---sn-abc.googlevideo.com:443 via 203.0.113.5:443"),
        "[Info] [2] proxy/vless/outbound: tunneling request to tcp:example.org:443 via 203.0.113.5:443",
        ("[Info] [3] proxy/freedom: failed to open connection > dial tcp "
         "198.18.0.1:0->203.0.113.5:443: bind: cannot assign requested address"),
        "[Info] [4] proxy/freedom: failed to open connection > dial udp 1.1.1.1:53: bind: x",
        ("[Info] [5] proxy/freedom: failed to get IP address for domain example.org > app/dns: "
         "returning nil for domain example.org > app/dns: record not found"),
        "[Info] [6] transport/internet: dns: record not found",
        failed_request(7, "tls: failed to verify certificate: x509: certificate is valid for "
                          "cdn.example, not node.example"),
        failed_request(8, "tls: x509: certificate is valid for cdn.example, not other.example"),
        "[Error] [9] transport/internet/reality: REALITY: received real certificate (potential MITM or redirection)",
        failed_request(10, "read tcp 192.168.1.20:4->203.0.113.5:443: i/o timeout"),
        failed_request(11, "read tcp 192.168.1.20:4->203.0.113.5:443: read: connection reset by peer"),
        "[Info] [12] transport/internet/splithttp: failed to POST https://node.example/x > EOF",
        "plain line",
        // What local programs name reaches the core's lines too: a queried name, a sniffed or
        // requested host. None of it is the path's evidence.
        ("[Info] app/dns: failed to lookup ip for domain r1 connection reset by peer.com at server "
         "UDP:77.88.8.8:53 in serial query mode > rcode: 3"),
        "[Info] app/dns: UDP:77.88.8.8:53 querying DNS for: t1 i/o timeout.com.",
        "[Info] [13] app/dispatcher: sniffed domain: x509: certificate is valid for a, not node.example",
        ("[Info] [14] proxy/vless/outbound: tunneling request to tcp:r1 connection reset by "
         "peer.com:443 via 203.0.113.5:443"),
        "read tcp 192.168.1.20:4->203.0.113.5:443: read: connection reset by peer",
    };
    for (const auto& l : lines) count_xray_line(*c, l, 3, fixed_now);
    EXPECT_EQ(c->attempts, 3u);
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
        "[Info] proxy/vless/outbound: tunneling request to tcp:" + video + ":443 via 203.0.113.5:443",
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
    record_dial_line(*c, "[Info] [1] transport/internet/tcp: dialing TCP to tcp:203.0.113.5:443");
    record_dial_line(*c, "[Info] [1] proxy/vless/outbound: tunneling request to tcp:site.example:443 via 203.0.113.5:443");
    EXPECT_EQ(c->ledger.ledger.dials, 1u);
    EXPECT_TRUE(c->ledger.ledger.pending.empty());
}

TEST(SetDialTarget, ReplacesTextsAndEmptiesTheLedger) {
    auto c = new_xray_counters();
    set_dial_target(*c, "n", "r", "203.0.113.5");
    record_dial_line(*c, "[Info] [1] transport/internet/tcp: dialing TCP to tcp:203.0.113.5:443");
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

namespace pelbux::session {
namespace {

// The ten counts and the ledger's drain after feeding lines, as one supervisor tick takes them.
struct Tick {
    LineCounts n;
    uint64_t dials = 0, stalls = 0;
};

uint64_t clock_ms = 1000000;
uint64_t test_clock() {
    return clock_ms;
}

Tick feed(XrayCounters& c, const std::vector<std::string>& lines) {
    for (const auto& l : lines) count_xray_line(c, l, 1, test_clock);
    Tick t;
    t.n = take_line_counts(c);
    auto d = drain_dial_ledger(c.ledger, clock_ms);
    t.dials = d.dials;
    t.stalls = d.stalls;
    return t;
}

constexpr const char* kStamp = "2026/03/27 10:00:00.123456 [Info] ";

std::string line(const std::string& rest) {
    return kStamp + rest;
}

// XHTTP's failed connection. The core (transport/internet/splithttp/client.go) prints
//   errors.LogInfoInner(ctx, err, "failed to "+method+" "+url)
// and then, without a retry, the VLESS outbound still prints (proxy/vless/outbound/outbound.go)
//   errors.LogInfo(ctx, "tunneling request to ", target, " via ", rec.Destination.NetAddr())
// after the dial line (transport/internet/splithttp/dialer.go)
//   fmt.Sprintf("XHTTP is dialing to %s, mode %s, HTTP version %s, host %s", dest, mode, ...)
// All three carry the request's "[ID] " (common/errors: doLog's prefix).
TEST(RequestTying, XhttpFailedConnectionFailsItsOwnDial) {
    const std::string dial7 = line("[7] transport/internet/splithttp: XHTTP is dialing to "
                                   "tcp:203.0.113.9:443, mode stream-one, HTTP version 2, host sni.example");
    const std::string dial8 = line("[8] transport/internet/splithttp: XHTTP is dialing to "
                                   "tcp:203.0.113.9:443, mode packet-up, HTTP version 2, host sni.example");
    const std::string post7 = line(
        "[7] transport/internet/splithttp: failed to POST https://sni.example/p/5c1e > Post "
        "\"https://sni.example/p/5c1e\": dial tcp 203.0.113.9:443: i/o timeout");
    const std::string get8 = line(
        "[8] transport/internet/splithttp: failed to GET https://sni.example/p/77aa > Get "
        "\"https://sni.example/p/77aa\": read tcp 192.168.1.20:51000->203.0.113.9:443: read: "
        "connection reset by peer");
    auto tunnel = [](int id) {
        return line("[" + std::to_string(id) + "] proxy/vless/outbound: tunneling request to "
                    "tcp:site.example:443 via 203.0.113.9:443");
    };
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        uint64_t attempts, transport_errors, dials, stalls;
        size_t pending;
    };
    const Case cases[] = {
        {"stream-one: failed, then its request line", {dial7, post7, tunnel(7)}, 1, 1, 1, 1, 0},
        {"packet-up's download: failed GET", {dial8, get8, tunnel(8)}, 1, 1, 1, 1, 0},
        // Request 7 failed; request 8 got through: 8's line resolves 8's dial, and 7's request
        // line takes nobody's.
        {"a failed and a good request interleaved",
         {dial7, dial8, post7, tunnel(8), tunnel(7)}, 2, 1, 2, 1, 0},
        // Without the tie, 7's line would take 8's pending dial as a success.
        {"the failed request's line does not resolve another's dial",
         {dial7, dial8, post7, tunnel(7)}, 1, 1, 2, 1, 1},
        {"a good XHTTP request", {dial8, tunnel(8)}, 1, 0, 1, 0, 0},
    };
    for (const auto& k : cases) {
        auto c = new_xray_counters();
        set_dial_target(*c, "sni.example", "", "node.example", "203.0.113.9");
        for (const auto& l : k.lines) count_xray_line(*c, l, 1, test_clock);
        EXPECT_EQ(c->ledger.ledger.pending.size(), k.pending) << k.name;
        Tick t = feed(*c, {});
        EXPECT_EQ(t.n.attempts, k.attempts) << k.name;
        EXPECT_EQ(t.n.transport_errors, k.transport_errors) << k.name;
        EXPECT_EQ(t.n.timeouts + t.n.resets, 0u) << k.name;  // the transport phrase decides
        EXPECT_EQ(t.dials, k.dials) << k.name;
        EXPECT_EQ(t.stalls, k.stalls) << k.name;
    }
}

// Through a relay (sockopt.dialerProxy) each of the node's five tries redials the relay, whose
// own outbound tries five times and fails; app/proxyman/outbound/handler.go logs each failure as
//   err := errors.New("failed to process outbound traffic").Base(err)
//   errors.LogInfo(ctx, err.Error())
// and proxy/vless/outbound/outbound.go wraps the tries in
//   retry.ExponentialBackoff(5, 200) ... errors.New("failed to find an available destination")
// One request id throughout: each failure class counts once for it.
TEST(RequestTying, RelayFailuresCountOncePerRequest) {
    std::vector<std::string> lines;
    auto relay_try = [&](int id, const std::string& err) {
        for (int i = 0; i < 5; ++i)
            lines.push_back(line("[" + std::to_string(id) +
                                 "] transport/internet/tcp: dialing TCP to tcp:203.0.113.9:443"));
        lines.push_back(line("[" + std::to_string(id) +
                             "] app/proxyman/outbound: app/proxyman/outbound: failed to process "
                             "outbound traffic > proxy/vless/outbound: failed to find an available "
                             "destination > common/retry: [" + err +
                             "] > common/retry: all retry attempts failed"));
    };
    for (int node_try = 0; node_try < 5; ++node_try)
        relay_try(41, "dial tcp 203.0.113.9:443: i/o timeout");
    lines.push_back(line("[41] app/proxyman/outbound: app/proxyman/outbound: failed to process "
                         "outbound traffic > proxy/vless/outbound: failed to find an available "
                         "destination > common/retry: [transport/internet/reality: failed to "
                         "read > io: read/write on closed pipe] > common/retry: all retry "
                         "attempts failed"));
    // A second request through a relay whose name is refused: five x509 lines, one mismatch.
    for (int node_try = 0; node_try < 5; ++node_try)
        relay_try(42, "tls: failed to verify certificate: x509: certificate is valid for "
                      "cdn.example, not relay.example");
    // A line without an id counts as it comes.
    lines.push_back(line("app/proxyman/outbound: app/proxyman/outbound: failed to process outbound "
                         "traffic > dial tcp 203.0.113.7:443: i/o timeout"));
    lines.push_back(line("app/proxyman/outbound: app/proxyman/outbound: failed to process outbound "
                         "traffic > dial tcp 203.0.113.7:443: i/o timeout"));
    auto c = new_xray_counters();
    set_dial_target(*c, "node.example", "relay.example", "relay.example", "203.0.113.9");
    Tick t = feed(*c, lines);
    EXPECT_EQ(t.n.timeouts, 1u + 2u);
    EXPECT_EQ(t.n.transport_errors, 1u);  // the node's own closed pipe
    EXPECT_EQ(t.n.x509_mismatches, 1u);
    EXPECT_EQ(t.n.x509_node_mismatches, 0u);
    EXPECT_EQ(t.n.resets, 0u);
    // One request is one dial of the entry, whatever its tries: 41's timed out (a stall), 42's
    // was answered with a certificate (none).
    EXPECT_EQ(t.dials, 2u);
    EXPECT_EQ(t.stalls, 1u);
}

// The resolver prints one line per server it tries (app/dns/dns.go):
//   errors.LogInfoInner(s.ctx, err, "failed to lookup ip for domain ", domain, " at server ",
//                       client.Name(), " in serial query mode")
// with the inner error "context deadline exceeded" (a server that does not answer:
// nameserver_cached.go returns ctx.Err()) or "app/dns: record not found"; then the DNS outbound
// (proxy/dns/dns.go) logs errors.LogInfoInner(context.Background(), err, "ip query") with
//   errors.New("returning nil for domain ", domain).Base(noRNF)
// The resolver's own lines are no evidence at all (a local program picks the names, and may
// spell a failure in them); the DNS outbound's answer for the name counts, once per tick.
TEST(DnsLines, AFailedNameCountsOncePerTickAndIsNoTunnelTimeout) {
    auto lookup = [](const std::string& name, const std::string& server, const std::string& err) {
        return line("app/dns: failed to lookup ip for domain " + name + " at server " + server +
                    " in serial query mode > " + err);
    };
    const std::vector<std::string> tick1 = {
        lookup("example.org", "UDP:77.88.8.8:53", "context deadline exceeded"),
        lookup("example.org", "UDP:77.88.8.1:53", "context deadline exceeded"),
        lookup("example.org", "UDP:8.8.8.8:53", "app/dns: record not found"),
        lookup("example.org", "UDP:1.1.1.1:53", "context deadline exceeded"),
        line("proxy/dns: ip query > app/dns: returning nil for domain example.org > context "
             "deadline exceeded"),
        line("proxy/dns: ip query > app/dns: returning nil for domain example.org > app/dns: "
             "record not found"),
        lookup("other.example", "UDP:77.88.8.8:53", "context deadline exceeded"),
        lookup("other.example", "localhost", "app/dns: record not found"),
    };
    auto c = new_xray_counters();
    Tick t = feed(*c, tick1);
    EXPECT_EQ(t.n.resolve_failures, 1u);  // example.org by the DNS outbound; other.example by none
    EXPECT_EQ(t.n.timeouts, 0u);
    EXPECT_EQ(t.n.transport_errors + t.n.resets, 0u);
    EXPECT_EQ(feed(*c, {tick1[0], tick1[2], tick1[7]}).n.resolve_failures, 0u);
    // The next tick counts the same name again.
    t = feed(*c, {tick1[5], tick1[5]});
    EXPECT_EQ(t.n.resolve_failures, 1u);
    // A "record not found" that names no domain counts per line, as before.
    t = feed(*c, {line("transport/internet: record not found"),
                  line("transport/internet: record not found")});
    EXPECT_EQ(t.n.resolve_failures, 2u);
    // A resume's reset starts a new tick for names too.
    count_xray_line(*c, tick1[5], 1, test_clock);
    c->resolve_failures.store(0);
    forget_failed_names(*c);
    EXPECT_EQ(feed(*c, {tick1[5]}).n.resolve_failures, 1u);

    EXPECT_EQ(dns_lookup_name(tick1[0]), "example.org");
    EXPECT_EQ(dns_lookup_name(tick1[4]), "example.org");
    EXPECT_EQ(dns_lookup_name("failed to lookup ip for domain "), std::nullopt);
}

// The local application's own connections reach the outbound from the TUN: gVisor's conn names
// the destination as its local side and the application at 198.18.0.1 as the remote, so Go's
// net.OpError prints "read tcp DEST->198.18.0.1:PORT: ...".
TEST(TransportErrorClass, EitherSideInTheTunSubnetIsLocal) {
    const std::pair<const char*, std::optional<TE>> cases[] = {
        {"[Info] [9] app/proxyman/inbound: connection ends > proxy/vless/outbound: connection ends "
         "> readfrom tcp 203.0.113.5:443->198.18.0.1:51234: read: connection reset by peer",
         std::nullopt},
        {"write tcp 198.18.0.2:443->203.0.113.5:443: write: connection reset by peer", std::nullopt},
        {"read tcp 203.0.113.5:443->198.18.0.3:1: i/o timeout", std::nullopt},
        // Outside the /30: the network's.
        {"read tcp 203.0.113.5:443->198.18.0.4:1: read: connection reset by peer", TE::Reset},
        {"read tcp 192.168.1.20:40000->203.0.113.5:443: i/o timeout", TE::Timeout},
        // Only the first arrow counts.
        {"read tcp 192.168.1.20:4->203.0.113.5:443: reset ->198.18.0.1:5 connection reset by peer",
         TE::Reset},
    };
    for (const auto& [l, want] : cases) EXPECT_EQ(classify_transport_error(l), want) << l;
}

// Phone mode: the SOCKS outbound prints no request line; the dispatcher
// (app/dispatcher/default.go) prints once per request
//   errors.LogInfo(ctx, "taking detour [", outTag, "] for [", destination, "]")
// or, for a tagged rule, "Hit route rule: [", tag, "] so taking detour [", outTag, "] for [".
TEST(PhoneMode, TheDetourToThePhoneIsTheAttempt) {
    const std::vector<std::string> lines = {
        line("[21] app/dispatcher: taking detour [phone] for [tcp:example.org:443]"),
        line("[22] app/dispatcher: Hit route rule: [r1] so taking detour [phone] for "
             "[tcp:203.0.113.5:80]"),
        line("[23] app/dispatcher: taking detour [phone] for [udp:1.1.1.1:53]"),
        line("[24] app/dispatcher: taking detour [direct] for [tcp:192.168.43.1:1080]"),
    };
    auto phone = new_xray_counters();
    phone->phone_mode.store(true);
    EXPECT_EQ(feed(*phone, lines).n.attempts, 2u);
    auto full = new_xray_counters();
    EXPECT_EQ(feed(*full, lines).n.attempts, 0u);
}

TEST(CapturedOutput, LinesOfTheNewestStartUntilBothReadersEnd) {
    auto c = new_xray_counters();
    capture_line(*c, 1, "old core line");
    capture_line(*c, 2, "Failed to start: main: failed to create server > no such device");
    capture_line(*c, 1, "late line of the old core");
    note_reader_end(*c, 1);
    note_reader_end(*c, 2);
    note_reader_end(*c, 2);
    EXPECT_EQ(captured_output(*c, 2, std::chrono::milliseconds(0)),
              "Failed to start: main: failed to create server > no such device");
    EXPECT_EQ(captured_output(*c, 1, std::chrono::milliseconds(0)), "");
    for (int i = 0; i < 40; ++i) capture_line(*c, 2, "line " + std::to_string(i));
    const std::string kept = captured_output(*c, 2, std::chrono::milliseconds(0));
    EXPECT_EQ(kept.rfind("line 8\n", 0), 0u);  // the last 32 lines
}

}  // namespace
}  // namespace pelbux::session


namespace pelbux::session {
namespace {

// A core found dead while its device is awaited is judged by what its readers read.
TEST(CoreDiedError, KindFromTheCapturedLines) {
    auto c = new_xray_counters();
    capture_line(*c, 3, "Xray 26.3.27 (Xray, Penetrates Everything.) Custom (go1.26 linux/amd64)");
    capture_line(*c, 3, "Failed to start: main: failed to create server > no such device");
    note_reader_end(*c, 3);
    note_reader_end(*c, 3);
    EXPECT_EQ(core_died_error(CoreOutput{c.get(), 3}, "m").kind, ErrorKind::TunDriver);
    EXPECT_EQ(core_died_error(CoreOutput{}, "m").kind, ErrorKind::CoreFailed);
    auto quiet = new_xray_counters();
    capture_line(*quiet, 1, "[Warning] core: Xray 26.3.27 started");
    note_reader_end(*quiet, 1);
    note_reader_end(*quiet, 1);
    EXPECT_EQ(core_died_error(CoreOutput{quiet.get(), 1}, "m").kind, ErrorKind::CoreFailed);

    // Through the wait itself: no core is a dead core.
    XrayChildCell none;
    testing::FakeRunner runner;
    auto r = wait_tun_up(runner, "pelbux0", none, nullptr, {}, {}, DnsFiles{}, {}, CoreOutput{c.get(), 3});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TunDriver);
}

}  // namespace
}  // namespace pelbux::session
