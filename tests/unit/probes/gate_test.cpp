#include <gtest/gtest.h>

#include <cerrno>

#include "commands/desktop_tun/ladder/probes.hpp"
#include "loopback_peer.hpp"
#include "probe_text.hpp"

namespace pelbux::ladder {
namespace {

using testing::LoopbackPeer;
using probe_text::bytes;
using probe_text::describe;
using namespace std::chrono_literals;

// A SOCKS5 gate that answers each step of the exchange with the scripted bytes; an absent step
// (nullopt) ends the conversation by closing the connection there.
struct GateScript {
    std::optional<std::string> method = bytes({5, 2});
    std::optional<std::string> auth = bytes({1, 0});
    std::optional<std::string> reply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
    std::optional<std::string> http = std::string("HTTP/1.1 204 No Content\r\n");
};

LoopbackPeer::Script gate(GateScript s) {
    return [s](int fd, std::string& rec) {
        rec += testing::read_n(fd, 3);
        if (!s.method) return true;
        testing::send_text(fd, *s.method);
        std::string head = testing::read_n(fd, 2);
        rec += head;
        if (head.size() < 2) return true;
        rec += testing::read_n(fd, static_cast<uint8_t>(head[1]));
        std::string plen = testing::read_n(fd, 1);
        rec += plen;
        if (plen.empty()) return true;
        rec += testing::read_n(fd, static_cast<uint8_t>(plen[0]));
        if (!s.auth) return true;
        testing::send_text(fd, *s.auth);
        std::string req = testing::read_n(fd, 5);
        rec += req;
        if (req.size() < 5) return true;
        rec += testing::read_n(fd, static_cast<uint8_t>(req[4]) + 2u);
        if (!s.reply) return true;
        testing::send_text(fd, *s.reply);
        rec += testing::read_until(fd, "\r\n\r\n");
        if (s.http) testing::send_text(fd, *s.http);
        return true;
    };
}

GateResult run_gate(uint16_t port, std::chrono::milliseconds budget = 3000ms,
                    std::string user = "probe", std::string host = "check.example") {
    return gate_connect({std::move(user), "secret", port}, host, "/", ProbeClock::now() + budget);
}

TEST(ProbeFailure, SocketErrorsMapToTheirKind) {
    const std::vector<std::pair<int, ProbeFailure>> table = {
        {ECONNREFUSED, ProbeFailure::Refused}, {ECONNRESET, ProbeFailure::Reset},
        {ECONNABORTED, ProbeFailure::Reset},   {ETIMEDOUT, ProbeFailure::Timeout},
        {EAGAIN, ProbeFailure::Timeout},       {EHOSTUNREACH, ProbeFailure::Timeout},
        {EPIPE, ProbeFailure::Timeout},
    };
    for (const auto& [err, kind] : table) EXPECT_EQ(failure_of_errno(err), kind) << err;
    EXPECT_STREQ(probe_failure_name(ProbeFailure::Refused), "Refused");
}

TEST(GateConnect, SendsTheExactSocksBytesAndPassesOnTheTargetsReply) {
    LoopbackPeer peer(gate({}));
    EXPECT_EQ(describe(run_gate(peer.port(), 3000ms, "probe-3")), "Passed 25");
    const std::string expected = bytes({5, 1, 2}) + bytes({1, 7}) + "probe-3" + bytes({6}) +
                                 "secret" + bytes({5, 1, 0, 3, 13}) + "check.example" +
                                 bytes({0, 0x50}) +
                                 "GET / HTTP/1.0\r\nHost: check.example\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(peer.first_recorded(), expected);
}

TEST(GateConnect, EveryGateFaultAndReplyCodeHasItsOutcome) {
    struct Case {
        const char* name;
        GateScript script;
        std::string expected;
    };
    auto with = [](auto edit) {
        GateScript s;
        edit(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"method refused", with([](GateScript& s) { s.method = bytes({5, 0xff}); }),
         "GateDown gate method 05 ff"},
        {"auth rejected", with([](GateScript& s) { s.auth = bytes({1, 1}); }),
         "GateDown gate auth rejected"},
        {"rep 5", with([](GateScript& s) { s.reply = bytes({5, 5, 0, 1}); }),
         "Failed Refused gate rep=5"},
        {"rep 1", with([](GateScript& s) { s.reply = bytes({5, 1, 0, 1}); }),
         "Failed Reset gate rep=1"},
        {"rep 4", with([](GateScript& s) { s.reply = bytes({5, 4, 0, 1}); }),
         "Failed Timeout gate rep=4"},
        {"rep 3", with([](GateScript& s) { s.reply = bytes({5, 3, 0, 1}); }),
         "Failed Timeout gate rep=3"},
        {"rep 6", with([](GateScript& s) { s.reply = bytes({5, 6, 0, 1}); }),
         "Failed Timeout gate rep=6"},
        {"atyp 9", with([](GateScript& s) { s.reply = bytes({5, 0, 0, 9}); }),
         "GateDown gate atyp 9"},
        {"bound name", with([](GateScript& s) {
             s.reply = bytes({5, 0, 0, 3, 4}) + "gate" + bytes({0, 80});
         }),
         "Passed 25"},
        {"bound IPv6", with([](GateScript& s) {
             s.reply = bytes({5, 0, 0, 4}) + std::string(18, '\0');
         }),
         "Passed 25"},
    };
    for (const Case& c : cases) {
        LoopbackPeer peer(gate(c.script));
        EXPECT_EQ(describe(run_gate(peer.port())), c.expected) << c.name;
    }
}

TEST(GateConnect, AGateThatHangsUpIsGateDownWithTheStepsText) {
    struct Case {
        GateScript script;
        std::string prefix;
    };
    GateScript at_greeting;
    at_greeting.method.reset();
    GateScript at_auth;
    at_auth.auth.reset();
    GateScript at_reply;
    at_reply.reply.reset();
    GateScript short_bound;
    short_bound.reply = bytes({5, 0, 0, 1, 127});
    for (const Case& c : std::vector<Case>{{at_greeting, "GateDown gate handshake: "},
                                           {at_auth, "GateDown gate handshake: "},
                                           {at_reply, "GateDown gate reply: "},
                                           {short_bound, "GateDown gate handshake: "}}) {
        LoopbackPeer peer(gate(c.script));
        const std::string got = describe(run_gate(peer.port(), 800ms));
        EXPECT_TRUE(got.starts_with(c.prefix)) << got;
    }
}

TEST(GateConnect, RefusesBeforeConnectingWhatItCannotFrame) {
    LoopbackPeer peer(gate({}));
    EXPECT_EQ(describe(run_gate(peer.port(), 3000ms, std::string(256, 'u'))),
              "GateDown gate handshake: user longer than 255 bytes");
    EXPECT_EQ(describe(run_gate(peer.port(), 3000ms, "probe", std::string(256, 'h'))),
              "GateDown gate handshake: host longer than 255 bytes");
    EXPECT_TRUE(peer.recorded().empty());
    // 255 bytes still fit their length byte.
    EXPECT_EQ(describe(run_gate(peer.port(), 3000ms, std::string(255, 'u'))), "Passed 25");
}

TEST(GateConnect, NoGateAndNoBudget) {
    uint16_t closed_port;
    {
        LoopbackPeer peer(gate({}));
        closed_port = peer.port();
    }
    const std::string down = describe(run_gate(closed_port));
    EXPECT_TRUE(down.starts_with("GateDown gate connect: ")) << down;
    EXPECT_EQ(describe(gate_connect({"probe", "x", closed_port}, "h", "/",
                                    ProbeClock::now() - 1ms)),
              "Failed Timeout бюджет пробы исчерпан");
}

// A gate that accepts and never answers must not keep the probe past its deadline, and must not
// give up before it either; the outcome names the gate, not the network.
TEST(GateConnect, ASilentGateEndsAtTheDeadline) {
    LoopbackPeer peer([](int fd, std::string&) {
        testing::stay_silent(fd);
        return true;
    });
    const auto start = ProbeClock::now();
    const auto deadline = start + 1500ms;
    const GateResult r = gate_connect({"probe", "x", peer.port()}, "h", "/", deadline);
    const auto end = ProbeClock::now();
    EXPECT_GE(end, deadline);
    EXPECT_LE(end, deadline + 1s);
    const std::string got = describe(r);
    EXPECT_TRUE(got.starts_with("GateDown gate handshake: ")) << got;
}

}  // namespace
}  // namespace pelbux::ladder
