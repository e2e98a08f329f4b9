#include "commands/dial_ledger/dial_ledger.hpp"

#include <string>
#include <utility>
#include <vector>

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
    std::vector<std::string> lines;
    size_t pending;
    uint64_t dials;
    uint64_t failures;
    uint64_t refusals = 0;
};

void check(const LedgerCase& c, const DialEntry& entry) {
    LockedDialLedger l;
    for (const std::string& line : c.lines) ledger_record_line(l, entry, line, now_1000);
    EXPECT_EQ(l.ledger.pending.size(), c.pending) << c.name;
    EXPECT_EQ(l.ledger.dials, c.dials) << c.name;
    EXPECT_EQ(l.ledger.failures, c.failures) << c.name;
    EXPECT_EQ(l.ledger.refusals, c.refusals) << c.name;
}

// The core's lines of one request, as 26.3.27 prints them (see tests/core_lines for whole runs).
// id may be empty: the core's own connections carry none.
std::string id_part(const char* id) { return *id ? std::string("[") + id + "] " : std::string(); }
std::string dial(const char* id, const char* target = "203.0.113.5:443") {
    return "2026/03/27 10:00:00.000001 [Info] " + id_part(id) +
           "transport/internet/tcp: dialing TCP to tcp:" + target;
}
std::string tunneled(const char* id, const char* via = "203.0.113.5:443") {
    return std::string("2026/03/27 10:00:00.000002 [Info] [") + id +
           "] proxy/vless/outbound: tunneling request to tcp:site.example:443 via " + via;
}
// The outcome of a request whose five tries failed.
std::string outcome(const char* id, const std::string& errors) {
    return "2026/03/27 10:00:00.000003 [Info] " + id_part(id) +
           "app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > "
           "proxy/vless/outbound: failed to find an available destination > common/retry: [" +
           errors + "] > common/retry: all retry attempts failed";
}
const std::string kReset =
    "read tcp 192.168.77.2:57470->203.0.113.5:443: read: connection reset by peer";
const std::string kCert =
    "tls: failed to verify certificate: x509: certificate is valid for blocked.isp.example, not "
    "node.example";
const std::string kRefused = "dial tcp 203.0.113.5:443: connect: connection refused";
const std::string kTimeout = "dial tcp 203.0.113.5:443: i/o timeout";

TEST(DialLedger, OneRequestIsOneDialResolvedByItsOutcome) {
    const std::string d1 = dial("1");
    const LedgerCase cases[] = {
        {"dial starts", {d1}, 1, 1, 0},
        {"five tries of one request are one dial", {d1, d1, d1, d1, d1}, 1, 1, 0},
        {"dial then tunnelled", {d1, tunneled("1")}, 0, 1, 0},
        {"a request line takes its own request's dial, not the oldest",
         {d1, dial("2"), tunneled("2")}, 1, 2, 0},
        // The entry answered: a reset after the handshake's first data, a certificate for
        // another name. Neither is a freeze.
        {"outcome reset: answered", {d1, d1, d1, d1, d1, outcome("1", kReset + " " + kReset)}, 0, 1, 0},
        {"outcome certificate error: answered", {d1, d1, outcome("1", kCert)}, 0, 1, 0},
        {"outcome refused: a refusal, no failure", {d1, outcome("1", kRefused)}, 0, 1, 0, 1},
        {"outcome all time-outs: a failure", {d1, outcome("1", kTimeout)}, 0, 1, 1},
        {"outcome of another request leaves this one", {d1, dial("2"), outcome("2", kRefused)}, 1, 2, 0, 1},
        {"a later outcome of a resolved request counts nothing",
         {d1, tunneled("1"), outcome("1", kTimeout), d1}, 0, 1, 0},
        // The core's own connections (its DNS through the tunnel) carry no id: one dial from
        // the first try to the outcome, then the next one.
        {"lines without an id: a round of tries to its outcome is one dial",
         {dial(""), dial(""), dial(""), outcome("", kRefused), dial("")}, 1, 2, 0, 1},
        {"failure with nothing pending", {outcome("", kTimeout)}, 0, 0, 0},
        {"other host ignored", {dial("1", "198.51.100.7:443")}, 0, 0, 0},
        // An outcome of a request the ledger never saw a dial of takes the oldest.
        {"unknown request's failure takes the oldest", {d1, d1, dial("2"), outcome("3", kTimeout)}, 1, 2, 1},
        // The dial it took is settled: the owner's own outcome, read later, counts nothing more.
        {"a dial taken by an unknown request's failure fails once",
         {d1, outcome("3", kTimeout), outcome("1", kTimeout)}, 0, 1, 1},
        {"a dial taken by an unknown request's tunnelled line is not failed by its own outcome",
         {d1, tunneled("3"), outcome("1", kTimeout)}, 0, 1, 0},
        // Only the components' own words: a resolver line naming a dial, a dispatcher line.
        {"other components are no evidence",
         {"2026/03/27 10:00:00.1 [Info] app/dns: failed to lookup ip for domain x dialing TCP to "
          "tcp:203.0.113.5:443 at server UDP:1.1.1.1:53",
          "2026/03/27 10:00:00.1 [Info] [4] app/dispatcher: dialing TCP to tcp:203.0.113.5:443",
          "dialing TCP to tcp:203.0.113.5:443"},
         0, 0, 0},
        // A dial marker naming no host leaves the line to the later steps: here a failure.
        {"unnamed dial line examined further",
         {d1, "[Info] [2] transport/internet/tcp: dialing TCP to tcp:bad host:1 dial tcp "
              "203.0.113.5:443: refused"},
         0, 1, 1},
        // A tunnelled request via another host ends the line without touching the queue.
        {"tunnelled via other host",
         {d1, "[Info] [2] proxy/vless/outbound: tunneling request to tcp:s:443 via 198.51.100.7:443 "
              "dial tcp 203.0.113.5:443: x"},
         1, 1, 0},
        {"tunnelled without via goes on to the failure step",
         {d1, "[Info] [2] proxy/vless/outbound: tunneling request to tcp:s:443 dial tcp "
              "203.0.113.5:443: x"},
         0, 1, 1},
    };
    for (const auto& c : cases) check(c, DialEntry{"203.0.113.5", ""});
    LockedDialLedger phone;
    ledger_record_line(phone, DialEntry{}, d1, now_1000);
    EXPECT_EQ(phone.ledger.dials, 0u);
}

// The configuration gives the core the entry's address while the entry is known by its host
// text; the core's lines name the address, and either one names the entry.
TEST(DialLedger, EntryByHostTextOrAddressAndXhttpDials) {
    const DialEntry entry{"relay.example", "203.0.113.9"};
    const LedgerCase cases[] = {
        {"TCP dial to the address", {dial("1", "203.0.113.9:443")}, 1, 1, 0},
        {"XHTTP dial to the address, then tunnelled via it",
         {"[Info] [1] transport/internet/splithttp: XHTTP is dialing to tcp:203.0.113.9:8443, mode "
          "auto, HTTP version 2, host sni.example",
          tunneled("1", "203.0.113.9:8443")},
         0, 1, 0},
        {"dial and time-out by the host text",
         {dial("1", "relay.example:443"), outcome("1", "dial tcp relay.example:443: i/o timeout")}, 0, 1, 1},
        {"refusal by the address inside the core's retry brackets",
         {dial("1", "203.0.113.9:443"), outcome("1", "dial tcp 203.0.113.9:443: connect: connection refused")},
         0, 1, 0, 1},
        {"another address",
         {"[Info] [1] transport/internet/splithttp: XHTTP is dialing to tcp:198.51.100.7:443, mode auto"},
         0, 0, 0},
    };
    for (const auto& c : cases) check(c, entry);
    // Without a known address only the host text names the entry; an empty address never does.
    LockedDialLedger l;
    ledger_record_line(l, DialEntry{"relay.example", ""}, dial("1", "203.0.113.9:443"), now_1000);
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

uint64_t g_at = 0;
uint64_t at_now() { return g_at; }

// A request whose dial the drain took as a stall is settled: its further tries and its late
// outcome (the real core's connect time-out comes some 80 s later) count nothing more.
TEST(DialLedger, StalledRequestCountsOnce) {
    LockedDialLedger l;
    const DialEntry entry{"203.0.113.5", ""};
    g_at = 1000;
    ledger_record_line(l, entry, dial("7"), at_now);
    DrainResult r = drain_dial_ledger(l, 7000);
    EXPECT_EQ(r.dials, 1u);
    EXPECT_EQ(r.stalls, 1u);
    g_at = 17000;
    ledger_record_line(l, entry, dial("7"), at_now);
    g_at = 83000;
    ledger_record_line(l, entry, outcome("7", kTimeout), at_now);
    r = drain_dial_ledger(l, 90000);
    EXPECT_EQ(r.dials, 0u);
    EXPECT_EQ(r.stalls, 0u);
    EXPECT_EQ(r.refusals, 0u);
    EXPECT_TRUE(l.ledger.pending.empty());
}

TEST(DialOutcome, FromTheInnerErrors) {
    const std::pair<std::string, DialOutcome> cases[] = {
        {kReset, DialOutcome::Answered},
        {kCert, DialOutcome::Answered},
        {kRefused, DialOutcome::Refused},
        {kTimeout + " " + kRefused, DialOutcome::Refused},
        {kTimeout, DialOutcome::TimedOut},
        {"read tcp 192.168.77.2:1->203.0.113.5:443: i/o timeout", DialOutcome::TimedOut},
        {"dial tcp 203.0.113.5:443: operation was canceled", DialOutcome::TimedOut},
        {kTimeout + " " + kReset, DialOutcome::Answered},
        {"EOF", DialOutcome::Answered},
    };
    for (const auto& [errors, want] : cases) {
        EXPECT_EQ(dial_outcome_of(outcome("1", errors)), want) << errors;
        EXPECT_TRUE(is_dial_outcome_line(outcome("1", errors)));
    }
    EXPECT_FALSE(is_dial_outcome_line(tunneled("1")));
}

}  // namespace
}  // namespace pelbux
