// The readers fed with lines the real Xray core printed (26.3.27, built from
// github.com/xtls/xray-core v1.260327.0) during the realcore tests: a TLS, an XHTTP and a
// phone-mode session. The tables of the other reader tests are written from the core's source;
// these rest on what it really wrote, as the session log showed it.
#include "commands/desktop_tun/session/dial_target.hpp"
#include "commands/desktop_tun/session/xray_counters.hpp"
#include "commands/dial_ledger/dial_ledger.hpp"

#include <gtest/gtest.h>

namespace pelbux::session {
namespace {

uint64_t at_1000() {
    return 1000;
}

struct Case {
    const char* line;
    uint64_t attempts;
    uint64_t dials;  // dials to the watched first hop the ledger took
    bool tun_up;
};

// The watched first hop is 203.0.113.7 (the node): dials elsewhere (the phone) are not its.
const Case kLines[] = {
    {"2026/12/16 18:40:51.957153 [Info] proxy/tun: pelbux0 up", 0, 0, true},
    {"2026/12/16 18:40:51.956848 [Info] proxy/tun: pelbux0 created", 0, 0, false},
    {"2026/12/16 18:40:51.957499 [Warning] core: Xray 26.3.27 started", 0, 0, false},
    {"2026/12/16 18:40:51.928037 [Info] app/dns: DNS: created UDP client initialized for 77.88.8.8:53", 0, 0,
     false},
    {"2026/12/16 18:40:52.222471 [Info] [2550585894] proxy/tun: processing from tcp:198.18.0.1:48710 to "
     "tcp:203.0.113.11:80",
     0, 0, false},
    {"2026/12/16 18:40:52.222485 [Info] [2550585894] app/dispatcher: sniffed domain: 203.0.113.11", 0, 0, false},
    {"2026/12/16 18:40:52.222489 [Info] [2550585894] app/dispatcher: taking detour [rung-0] for "
     "[tcp:203.0.113.11:80]",
     0, 0, false},
    {"2026/12/16 18:40:52.222346 from tcp:198.18.0.1:48710 accepted tcp:203.0.113.11:80 [tun-in -> rung-0]", 0, 0,
     false},
    {"2026/12/16 18:40:52.222492 [Info] [2550585894] transport/internet/tcp: dialing TCP to tcp:203.0.113.7:443",
     0, 1, false},
    {"2026/12/16 18:40:52.231552 [Info] [2550585894] proxy/vless/outbound: tunneling request to "
     "tcp:203.0.113.11:80 via 203.0.113.7:443",
     1, 0, false},
    {"2026/12/16 18:46:10.204516 [Info] [1525102774] transport/internet/splithttp: XHTTP is dialing to "
     "tcp:203.0.113.7:9443, mode stream-one, HTTP version 2, host node.example",
     0, 1, false},
    {"2026/12/16 18:46:10.209704 [Info] [1525102774] proxy/vless/outbound: tunneling request to "
     "tcp:203.0.113.11:80 via 203.0.113.7:9443",
     1, 0, false},
    {"2026/12/16 18:40:52.164163 from tcp:127.0.0.1:38494 accepted tcp:api.pelbux.example:80 "
     "[probe-in -> rung-0]",
     0, 0, false},
    {"2026/12/16 18:40:52.164095 [Info] [1750382061] proxy/socks: TCP Connect request to "
     "tcp:api.pelbux.example:80",
     0, 0, false},
    // Phone mode: the SOCKS outbound prints no request line of its own.
    {"2026/12/16 18:46:10.116660 [Info] [3219628435] app/dispatcher: taking detour [phone] for "
     "[tcp:203.0.113.11:80]",
     0, 0, false},
    {"2026/12/16 18:46:10.116668 [Info] [3219628435] transport/internet/tcp: dialing TCP to "
     "tcp:192.168.150.1:1080",
     0, 0, false},
};

TEST(RealCoreLines, EachLineCountsWhatItSays) {
    for (const auto& c : kLines) {
        auto counters = new_xray_counters();
        set_dial_target(*counters, "203.0.113.7", "", "203.0.113.7");
        count_xray_line(*counters, c.line, 7, at_1000);
        EXPECT_EQ(counters->attempts, c.attempts) << c.line;
        EXPECT_EQ(counters->tun_up_generation, c.tun_up ? 7u : 0u) << c.line;
        EXPECT_EQ(counters->timeouts + counters->resets + counters->transport_errors, 0u) << c.line;
        EXPECT_EQ(counters->bind_failures + counters->resolve_failures + counters->x509_mismatches, 0u)
            << c.line;
        EXPECT_EQ(drain_dial_ledger(counters->ledger, 1000).dials, c.dials) << c.line;
        EXPECT_EQ(classify_transport_error(c.line), std::nullopt) << c.line;
    }
}

// A session's lines in the order the core wrote them: every dial to the node ends in its
// tunnelled request, so nothing stays pending to count as a stall.
TEST(RealCoreLines, EveryDialResolvedByItsRequest) {
    auto counters = new_xray_counters();
    set_dial_target(*counters, "203.0.113.7", "", "203.0.113.7");
    for (const auto& c : kLines) count_xray_line(*counters, c.line, 1, at_1000);
    EXPECT_EQ(counters->attempts, 2u);
    const auto drained = drain_dial_ledger(counters->ledger, 1000 + 2 * kDialStallMs);
    EXPECT_EQ(drained.dials, 2u);
    EXPECT_EQ(drained.stalls, 0u);
}

}  // namespace
}  // namespace pelbux::session
