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

// An HTTP-proxy gate on a Unix socket: it reads the CONNECT head, answers with the scripted
// bytes (absent: it closes there), and when the answer opened the tunnel it reads the target's
// request and answers it as the target.
struct GateScript {
    std::optional<std::string> answer = std::string("HTTP/1.1 200 Connection established\r\n\r\n");
    std::optional<std::string> http = std::string("HTTP/1.1 204 No Content\r\n");
};

LoopbackPeer::Script gate(GateScript s) {
    return [s](int fd, std::string& rec) {
        rec += testing::read_until(fd, "\r\n\r\n");
        if (!s.answer) return true;
        testing::send_text(fd, *s.answer);
        const bool opened = (s.answer->starts_with("HTTP/1.1 2") || s.answer->starts_with("HTTP/1.0 2")) &&
                            s.answer->ends_with("\r\n\r\n");
        if (!opened) return true;
        rec += testing::read_until(fd, "\r\n\r\n");
        if (s.http) testing::send_text(fd, *s.http);
        return true;
    };
}

LoopbackPeer gate_peer(GateScript s = {}) { return LoopbackPeer(LoopbackPeer::OnUnixSocket{}, gate(std::move(s))); }

GateResult run_gate(const std::string& socket, std::chrono::milliseconds budget = 3000ms,
                    std::string user = "probe", std::string host = "check.example") {
    return gate_connect({std::move(user), "secret", socket}, host, "/", ProbeClock::now() + budget);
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

TEST(GateConnect, SendsTheExactConnectHeadAndPassesOnTheTargetsReply) {
    LoopbackPeer peer = gate_peer();
    EXPECT_EQ(describe(run_gate(peer.path(), 3000ms, "probe-3")), "Passed 25");
    // "probe-3:secret" in Base64.
    const std::string expected =
        "CONNECT check.example:80 HTTP/1.1\r\nHost: check.example:80\r\n"
        "Proxy-Authorization: Basic cHJvYmUtMzpzZWNyZXQ=\r\n\r\n"
        "GET / HTTP/1.0\r\nHost: check.example\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(peer.first_recorded(), expected);
}

// The gate's answers, refusals and broken heads, each with the outcome a SOCKS gate's reply of
// the same meaning had: a refused login and a broken exchange say nothing about the network
// (GateDown); the proxy's own failure to reach the target is a verdict on the path.
TEST(GateConnect, EveryAnswerOfTheGateHasItsOutcome) {
    struct Case {
        const char* name;
        std::string answer;
        std::string expected;
    };
    const std::string lines_101 = [] {
        std::string h;
        for (int i = 0; i < 101; ++i) h += "X-" + std::to_string(i) + ": y\r\n";
        return h;
    }();
    const std::vector<Case> cases = {
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n",
         "GateDown gate auth rejected"},
        {"401, as some proxies refuse a login", "HTTP/1.0 401 Unauthorized\r\n\r\n", "GateDown gate auth rejected"},
        {"503", "HTTP/1.1 503 Service Unavailable\r\n\r\n", "Failed Refused gate status=503"},
        {"504", "HTTP/1.1 504 Gateway Timeout\r\n\r\n", "Failed Timeout gate status=504"},
        {"502", "HTTP/1.1 502 Bad Gateway\r\n\r\n", "Failed Reset gate status=502"},
        {"500 without reason", "HTTP/1.1 500\r\n\r\n", "Failed Reset gate status=500"},
        {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", "Failed Reset gate status=403"},
        {"no HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "GateDown gate reply: not a status line: SSH-2.0-OpenSSH"},
        {"two-digit code", "HTTP/1.1 20 OK\r\n\r\n", "GateDown gate reply: not a status line: HTTP/1.1 20 OK"},
        {"code glued to text", "HTTP/1.1 200OK\r\n\r\n", "GateDown gate reply: not a status line: HTTP/1.1 200OK"},
        {"control bytes shown escaped", std::string("HTTP/1.1 2\x1b[0m\r\n\r\n"),
         "GateDown gate reply: not a status line: HTTP/1.1 2\\x1b[0m"},
        {"a long line is cut between characters", "SSH-" + std::string(59, 'x') + "\xd0\r\n\r\n",
         "GateDown gate reply: not a status line: SSH-" + std::string(59, 'x')},
        {"101 header lines", "HTTP/1.1 200 Connection established\r\n" + lines_101 + "\r\n",
         "GateDown gate reply: в ответе больше 100 строк заголовков"},
        {"head past 16 KiB", "HTTP/1.1 200 Connection established\r\nX: " + std::string(17000, 'a') + "\r\n\r\n",
         "GateDown gate reply: заголовки ответа длиннее 16384 Б"},
        {"HTTP/1.0 and header lines", "HTTP/1.0 200 OK\r\nProxy-Agent: gate\r\n\r\n", "Passed 25"},
        {"100 header lines still fit", "HTTP/1.1 200 OK\r\n" + lines_101.substr(lines_101.find("X-1:")) + "\r\n",
         "Passed 25"},
    };
    for (const Case& c : cases) {
        LoopbackPeer peer = gate_peer({c.answer});
        EXPECT_EQ(describe(run_gate(peer.path())), c.expected) << c.name;
    }
}

TEST(GateConnect, AGateThatHangsUpIsGateDownWithTheStepsText) {
    GateScript at_request;
    at_request.answer.reset();
    GateScript mid_head;
    mid_head.answer = "HTTP/1.1 200 Connection established\r\nProxy-Agent: g";
    for (const GateScript& s : {at_request, mid_head}) {
        LoopbackPeer peer = gate_peer(s);
        EXPECT_EQ(describe(run_gate(peer.path(), 800ms)), "GateDown gate reply: соединение закрыто на заголовках");
    }
}

TEST(GateConnect, AHostThatWouldBreakTheRequestLineNeverGoesOut) {
    LoopbackPeer peer = gate_peer();
    for (const std::string host : {"", "a b", "h\r\nX-Evil: 1", "user@h", "h/path"}) {
        EXPECT_EQ(describe(run_gate(peer.path(), 3000ms, "probe", host)),
                  "GateDown gate handshake: host unfit for a request line")
            << host;
    }
    EXPECT_TRUE(peer.recorded().empty());
}

TEST(GateConnect, NoGateAndNoBudget) {
    std::string gone;
    {
        LoopbackPeer peer = gate_peer();
        gone = peer.path();
    }
    const std::string down = describe(run_gate(gone));
    EXPECT_TRUE(down.starts_with("GateDown gate connect: ")) << down;
    EXPECT_EQ(describe(run_gate(std::string(200, 'p'))),
              "GateDown gate connect: File name too long (os error 36)");
    EXPECT_EQ(describe(gate_connect({"probe", "x", gone}, "h", "/", ProbeClock::now() - 1ms)),
              "Failed Timeout бюджет пробы исчерпан");
}

// A gate that accepts and never answers must not keep the probe past its deadline, and must not
// give up before it either; the outcome names the gate, not the network.
TEST(GateConnect, ASilentGateEndsAtTheDeadline) {
    LoopbackPeer peer(LoopbackPeer::OnUnixSocket{}, [](int fd, std::string&) {
        testing::stay_silent(fd);
        return true;
    });
    const auto start = ProbeClock::now();
    const auto deadline = start + 1500ms;
    const GateResult r = gate_connect({"probe", "x", peer.path()}, "h", "/", deadline);
    const auto end = ProbeClock::now();
    EXPECT_GE(end, deadline);
    EXPECT_LE(end, deadline + 1s);
    const std::string got = describe(r);
    EXPECT_TRUE(got.starts_with("GateDown gate reply: ")) << got;
}

}  // namespace
}  // namespace pelbux::ladder
