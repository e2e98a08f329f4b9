#include "commands/dial_ledger/dial_ledger.hpp"

#include <gtest/gtest.h>

namespace pelbux {
namespace {

uint64_t now_1000() {
    return 1000;
}

TEST(DialTargetAfter, HostUpToTheColon) {
    const std::tuple<const char*, const char*, std::optional<std::string_view>> cases[] = {
        {"dialing TCP to tcp:203.0.113.5:443", "dialing TCP to tcp:", "203.0.113.5"},
        {"x via relay.example:443 y", " via ", "relay.example"},
        {"dialing TCP to tcp:nocolon", "dialing TCP to tcp:", std::nullopt},
        {"dialing TCP to tcp:a b:443", "dialing TCP to tcp:", std::nullopt},
        {"dialing TCP to tcp::443", "dialing TCP to tcp:", std::nullopt},
        {"nothing here", " via ", std::nullopt},
    };
    for (const auto& [text, marker, want] : cases)
        EXPECT_EQ(dial_target_after(text, marker), want) << text;
}

struct LedgerCase {
    const char* name;
    std::vector<const char*> lines;
    size_t pending;
    uint64_t dials;
    uint64_t failures;
};

TEST(DialLedger, LinesForTheEntryHost) {
    const std::string host = "203.0.113.5";
    const LedgerCase cases[] = {
        {"dial starts", {"dialing TCP to tcp:203.0.113.5:443"}, 1, 1, 0},
        {"dial then tunnelled",
         {"dialing TCP to tcp:203.0.113.5:443",
          "tunneling request to tcp:site.example:443 via 203.0.113.5:443"},
         0,
         1,
         0},
        {"failure with nothing pending", {"dial tcp 203.0.113.5:443: i/o timeout"}, 0, 0, 0},
        {"other host ignored", {"dialing TCP to tcp:198.51.100.7:443"}, 0, 0, 0},
        {"failure takes the oldest",
         {"dialing TCP to tcp:203.0.113.5:443", "dialing TCP to tcp:203.0.113.5:443",
          "dial tcp 203.0.113.5:443: connect: connection refused"},
         1,
         2,
         1},
        // A dial marker naming no host leaves the line to the later steps: here a failure.
        {"unnamed dial line examined further",
         {"dialing TCP to tcp:203.0.113.5:443",
          "dialing TCP to tcp:bad host:1 dial tcp 203.0.113.5:443: refused"},
         0,
         1,
         1},
        // A tunnelled request via another host ends the line without touching the queue.
        {"tunnelled via other host",
         {"dialing TCP to tcp:203.0.113.5:443",
          "tunneling request to tcp:s:443 via 198.51.100.7:443 dial tcp 203.0.113.5:443: x"},
         1,
         1,
         0},
        {"tunnelled without via goes on to the failure step",
         {"dialing TCP to tcp:203.0.113.5:443",
          "tunneling request to tcp:s:443 dial tcp 203.0.113.5:443: x"},
         0,
         1,
         1},
    };
    for (const auto& c : cases) {
        LockedDialLedger l;
        for (const char* line : c.lines) ledger_record_line(l, DialEntry{host, ""}, line, now_1000);
        EXPECT_EQ(l.ledger.pending.size(), c.pending) << c.name;
        EXPECT_EQ(l.ledger.dials, c.dials) << c.name;
        EXPECT_EQ(l.ledger.failures, c.failures) << c.name;
    }
    LockedDialLedger phone;
    ledger_record_line(phone, DialEntry{}, "dialing TCP to tcp:203.0.113.5:443", now_1000);
    EXPECT_EQ(phone.ledger.dials, 0u);
}

// The configuration gives the core the entry's address while the entry is known by its host
// text; the core's lines name the address, and either one names the entry.
TEST(DialLedger, EntryByHostTextOrAddressAndXhttpDials) {
    const DialEntry entry{"relay.example", "203.0.113.9"};
    const LedgerCase cases[] = {
        {"TCP dial to the address",
         {"transport/internet/tcp: dialing TCP to tcp:203.0.113.9:443"}, 1, 1, 0},
        {"XHTTP dial to the address, then tunnelled via it",
         {"transport/internet/splithttp: XHTTP is dialing to tcp:203.0.113.9:8443, mode auto, HTTP "
          "version 2, host sni.example",
          "proxy/vless/outbound: tunneling request to tcp:203.0.113.5:443 via 203.0.113.9:8443"},
         0, 1, 0},
        {"dial and failure by the host text",
         {"dialing TCP to tcp:relay.example:443", "dial tcp relay.example:443: i/o timeout"}, 0, 1, 1},
        {"failure by the address inside the core's retry brackets",
         {"dialing TCP to tcp:203.0.113.9:443",
          "common/retry: [dial tcp 203.0.113.9:443: connect: connection refused] > common/retry: "
          "all retry attempts failed"},
         0, 1, 1},
        {"another address", {"XHTTP is dialing to tcp:198.51.100.7:443, mode auto"}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        LockedDialLedger l;
        for (const char* line : c.lines) ledger_record_line(l, entry, line, now_1000);
        EXPECT_EQ(l.ledger.pending.size(), c.pending) << c.name;
        EXPECT_EQ(l.ledger.dials, c.dials) << c.name;
        EXPECT_EQ(l.ledger.failures, c.failures) << c.name;
    }
    // Without a known address only the host text names the entry; an empty address never does.
    LockedDialLedger l;
    ledger_record_line(l, DialEntry{"relay.example", ""}, "dialing TCP to tcp:203.0.113.9:443", now_1000);
    EXPECT_EQ(l.ledger.dials, 0u);
}

TEST(DialLedger, DrainCountsOldDialsAsStallsAndZeroes) {
    LockedDialLedger l;
    const uint64_t now = 100000;
    l.ledger.pending = {now - 7000, now - 6000, now - 5000, now + 3000};
    l.ledger.dials = 4;
    l.ledger.failures = 1;
    DrainResult r = drain_dial_ledger(l, now);
    EXPECT_EQ(r.dials, 4u);
    EXPECT_EQ(r.stalls, 3u);  // one failure plus the 7 s and the 6 s dial
    ASSERT_EQ(l.ledger.pending.size(), 2u);
    EXPECT_EQ(l.ledger.pending.front(), now - 5000);
    EXPECT_EQ(l.ledger.dials, 0u);
    EXPECT_EQ(l.ledger.failures, 0u);
    // Queue order decides: an entry from the future at the front holds back older ones behind it.
    l.ledger.pending = {now + 1, now - 9000};
    EXPECT_EQ(drain_dial_ledger(l, now).stalls, 0u);
    EXPECT_GT(unix_ms_now(), 1700000000000u);
}

}  // namespace
}  // namespace pelbux
