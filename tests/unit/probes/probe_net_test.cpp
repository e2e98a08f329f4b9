// The network parts of the probe runner and the local-exit checks against real peers on
// loopback: the direct check's 16384-byte rule, a volume attempt's reply, the video-path check,
// and a main round through a real SOCKS5 gate with the runner's decisions on top.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "commands/desktop_tun/ladder/probe_net.hpp"
#include "commands/desktop_tun/ladder/supervisor.hpp"
#include "commands/desktop_tun/ladder/switching.hpp"
#include "tls_peer.hpp"

namespace pelbux::ladder {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPeer;
using testing::TlsPeer;
using testing::closed_port;

class ProbeNetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { cert_ = new testing::TestCert(testing::make_cert("exit", "")); }
    static void TearDownTestSuite() { delete cert_; }
    static testing::TestCert* cert_;
};
testing::TestCert* ProbeNetTest::cert_ = nullptr;

// --- The control probe beside the tunnel -----------------------------------------------------

// A refusal came back from the host over the uplink: the network is there (a dead node is no
// missing network). Only a connect that gets no answer at all (or fails locally) fails.
TEST(ControlConnect, AnAnswerOfAnyKindProvesTheUplink) {
    LoopbackPeer peer([](int, std::string&) { return true; });
    const uint32_t loopback = 0x7f000001;
    EXPECT_TRUE(control_connect(loopback, peer.port(), 2000ms));
    EXPECT_TRUE(control_connect(loopback, closed_port(), 2000ms));
}

// --- The direct check of the local-exit server -------------------------------------------------

TEST_F(ProbeNetTest, DirectCheckNeedsMoreThan16383Bytes) {
    for (const auto& [served, good] : {std::pair{size_t{16383}, false}, std::pair{size_t{16384}, true},
                                       std::pair{size_t{0}, false}}) {
        TlsPeer peer(*cert_, testing::page_of(served));
        const auto r = direct_exit_check("127.0.0.1", peer.port(), "exit.test");
        ASSERT_TRUE(r) << served << ": " << r.error();
        EXPECT_EQ(*r, served);
        EXPECT_EQ(direct_exit_good(*r), good) << served;
        EXPECT_EQ(peer.snis(), std::vector<std::string>{"exit.test"});
    }
}

TEST_F(ProbeNetTest, DirectCheckAgainstSilenceAndRefusal) {
    // A peer that completes the handshake and then says nothing: the GET gives up at its own
    // read limit instead of blocking the supervisor.
    TlsPeer silent(*cert_, [](SSL* ssl) {
        char c;
        while (SSL_read(ssl, &c, 1) == 1) {
        }
    });
    const auto r = direct_exit_check("127.0.0.1", silent.port(), "exit.test");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_FALSE(direct_exit_good(*r));

    const auto refused = direct_exit_check("127.0.0.1", closed_port(), "exit.test");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("connect: Connection refused")) << refused.error();
    // A name that cannot be a server name never reaches TLS.
    TlsPeer any(*cert_, testing::page_of(20000));
    EXPECT_FALSE(direct_exit_check("127.0.0.1", any.port(), "bad name!"));
}

// --- One volume attempt -----------------------------------------------------------------------

// An HTTP peer that records the request head, sends `reply`, then stays `hold` open (or, with
// `until_client_goes`, until the client closes).
LoopbackPeer::Script http_reply(std::string reply, std::chrono::milliseconds hold = 0ms,
                                bool until_client_goes = false) {
    return [reply, hold, until_client_goes](int fd, std::string& rec) {
        rec = testing::read_until(fd, "\r\n\r\n");
        testing::send_text(fd, reply);
        if (until_client_goes) testing::stay_silent(fd);
        if (hold.count() > 0) std::this_thread::sleep_for(hold);
        return true;
    };
}

TEST(VolumeAttempt, ReadsTheRangeAndStopsAtTheThreshold) {
    const std::string body(60000, 'r');
    LoopbackPeer peer(http_reply("HTTP/1.1 206 Partial Content\r\nContent-Length: 49152\r\n"
                                 "Content-Range: bytes 0-49151/60000\r\n\r\n" + body));
    const VolumeReply r = volume_attempt("127.0.0.1", peer.port(), "/debian/dists/stable/Release", 8000ms);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.status, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(r.headers.size(), 2u);
    EXPECT_GE(r.body, kVolumeBytes);
    EXPECT_TRUE(judge_volume_attempt(r).good);
    EXPECT_EQ(peer.first_recorded(),
              "GET /debian/dists/stable/Release HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-49151\r\n"
              "Accept: */*\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n");
}

// The session's volume probe goes through the probe gate: the gate is asked for the mirror by
// name, on port 80, and the mirror's answer comes over the opened connection. A mirror the core
// would route directly by its name still crosses the tunnel this way.
TEST(VolumeAttempt, ThroughTheGateTheMirrorIsNamedToTheCore) {
    const std::string body(60000, 'r');
    auto gate = [](std::string answer, std::string reply) {
        return [answer, reply](int fd, std::string& rec) {
            rec += testing::read_until(fd, "\r\n\r\n");
            testing::send_text(fd, answer);
            if (!answer.starts_with("HTTP/1.1 200")) return true;
            rec += testing::read_until(fd, "\r\n\r\n");
            testing::send_text(fd, reply);
            return true;
        };
    };
    {
        LoopbackPeer peer(LoopbackPeer::OnUnixSocket{},
                          gate("HTTP/1.1 200 Connection established\r\n\r\n",
                               "HTTP/1.1 206 Partial Content\r\nContent-Length: 49152\r\n\r\n" + body));
        const VolumeReply r = volume_attempt_through_gate({"probe-2", "secret", peer.path()},
                                                          "deb.debian.org", 80,
                                                          "/debian/dists/stable/Release", 8000ms);
        ASSERT_FALSE(r.error) << *r.error;
        EXPECT_TRUE(judge_volume_attempt(r).good);
        const std::string rec = peer.first_recorded();
        EXPECT_TRUE(rec.starts_with("CONNECT deb.debian.org:80 HTTP/1.1\r\n")) << rec;
        EXPECT_NE(rec.find("GET /debian/dists/stable/Release HTTP/1.1\r\nHost: deb.debian.org\r\n"),
                  std::string::npos)
            << rec;
    }
    // The gate could not reach the mirror: the attempt failed on the path; the gate itself
    // broken: said so, not a mirror's silence.
    for (const auto& [answer, error] :
         {std::pair{std::string("HTTP/1.1 504 Gateway Timeout\r\n\r\n"), std::string("connect: gate status=504")},
          std::pair{std::string("garbage\r\n\r\n"),
                    std::string("локальный вход в туннель не отвечает: gate reply: not a status line: garbage")}}) {
        LoopbackPeer peer(LoopbackPeer::OnUnixSocket{}, gate(answer, ""));
        const VolumeReply r = volume_attempt_through_gate({"probe", "secret", peer.path()},
                                                          "mirror.example", 80, "/", 8000ms);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error, error);
    }
}

// A mirror that takes the request and says nothing until the attempt's end: its silence, in
// words, not the socket's "Resource temporarily unavailable".
TEST(VolumeAttempt, ASilentMirrorHasNoAnswerWithinTheAttempt) {
    LoopbackPeer peer([](int fd, std::string& rec) {
        rec += testing::read_until(fd, "\r\n\r\n");
        testing::stay_silent(fd);
        return true;
    });
    const VolumeReply r = volume_attempt("127.0.0.1", peer.port(), "/", 600ms);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with("нет ответа за ")) << *r.error;
    EXPECT_TRUE(r.error->ends_with(" мс")) << *r.error;
    EXPECT_EQ(judge_volume_attempt(r).line, "цель не ответила (" + *r.error + ")");
}

TEST(VolumeAttempt, BadStatusShortLengthStallAndRefusal) {
    // A 404 and a short declared length end the attempt there, though the peer keeps the
    // connection open: the attempt does not sit out its budget.
    for (const auto& [reply, line] :
         {std::pair{std::string("HTTP/1.1 404 Not Found\r\n\r\n"),
                    std::string("цель не ответила (ответ «HTTP/1.1 404 Not Found»)")},
          std::pair{std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"),
                    std::string("цель не ответила (тело 1000 Б меньше порога 49152 Б — цель не годится)")}}) {
        LoopbackPeer peer(http_reply(reply, 0ms, true));
        const VolumeReply r = volume_attempt("127.0.0.1", peer.port(), "/", 30000ms);
        EXPECT_EQ(judge_volume_attempt(r).line, line);
        EXPECT_LT(r.ms, 30000u) << line;
    }
    {
        // 30 KiB and then silence: the attempt ends at its budget with what came.
        LoopbackPeer peer(http_reply("HTTP/1.1 200 OK\r\n\r\n" + std::string(30720, 's'), 4000ms));
        const VolumeReply r = volume_attempt("127.0.0.1", peer.port(), "/", 1500ms);
        ASSERT_FALSE(r.error);
        EXPECT_EQ(r.body, 30720u);
        EXPECT_GE(r.ms, 1400u);
        EXPECT_EQ(judge_volume_attempt(r).bytes, 30720u);
    }
    const VolumeReply refused = volume_attempt("127.0.0.1", closed_port(), "/", 8000ms);
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->starts_with("connect: Connection refused")) << *refused.error;
    const config::TableResolver none({});
    EXPECT_TRUE(volume_attempt("mirror.invalid", 80, "/", 8000ms, none).error);
}

// A hostile mirror answers 200 and then a head that never ends: header lines without end, or
// one line without a line feed, as fast as the client takes them. The attempt stops at 100
// header lines or 16 KiB of head and ends with its error text; a head just inside both limits
// still reaches the body, whose bytes the block reads leave alone.
TEST(VolumeAttempt, AnEndlessOrOversizedHeadEndsTheAttempt) {
    auto endless = [](std::string unit) {
        return [unit](int fd, std::string& rec) {
            rec = testing::read_until(fd, "\r\n\r\n");
            testing::send_text(fd, "HTTP/1.1 200 OK\r\n");
            std::string block;
            while (block.size() < 65536) block += unit;
            // Until the client goes (the send fails); a cap keeps a broken client from hanging here.
            for (uint64_t sent = 0; sent < (uint64_t{1} << 30);) {
                const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<uint64_t>(n);
            }
            return true;
        };
    };
    auto lines = [](size_t count, size_t width) {
        std::string head;
        for (size_t i = 0; i < count; ++i) head += "X-" + std::string(width, 'p') + ": v\r\n";
        return head;
    };
    const std::string body(kVolumeBytes, 'b');
    struct Case {
        const char* what;
        LoopbackPeer::Script script;
        std::optional<std::string> error;  // nothing: the body is reached
        size_t headers;
    };
    const std::vector<Case> cases = {
        {"header lines without end", endless("X-Pad: 0123456789\r\n"), too_many_headers_text(), 100},
        {"one line without end", endless("aaaaaaaaaaaaaaaa"), head_too_long_text(), 0},
        {"101 header lines", http_reply("HTTP/1.1 200 OK\r\n" + lines(101, 4) + "\r\n" + body, 0ms, true),
         too_many_headers_text(), 100},
        // 17 bytes of status line and 39 lines of 420 bytes: 16397 bytes of head.
        {"a head of 16397 bytes", http_reply("HTTP/1.1 200 OK\r\n" + lines(39, 413) + "\r\n" + body, 0ms, true),
         head_too_long_text(), 38},
        {"100 header lines, then the body in the same segment",
         http_reply("HTTP/1.1 200 OK\r\n" + lines(100, 4) + "\r\n" + body, 0ms, true), std::nullopt, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackPeer peer(c.script);
        const VolumeReply r = volume_attempt("127.0.0.1", peer.port(), "/", 30000ms);
        EXPECT_EQ(r.headers.size(), c.headers);
        if (c.error) {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(*r.error, *c.error);
            EXPECT_EQ(judge_volume_attempt(r).line, "цель не ответила (" + *c.error + ")");
        } else {
            ASSERT_FALSE(r.error) << *r.error;
            EXPECT_EQ(r.body, kVolumeBytes);  // every body byte counted, none taken as head
        }
    }
}

// A name lookup that takes longer than the opening budget: the attempt's clock starts at the
// connect, so an attempt that delivered its whole volume over loopback is judged good rather than
// a slow opening of the mirror (which the lookup alone would make it).
TEST(VolumeAttempt, TheClockStartsAtTheConnectNotAtTheNameLookup) {
    struct SlowResolver final : config::Resolver {
        config::ResolveResult lookup(std::string_view, uint16_t) const override {
            std::this_thread::sleep_for(std::chrono::milliseconds(kVolumeOpeningMs + 300));
            return uint32_t{0x7F000001};
        }
    } slow;
    LoopbackPeer peer(http_reply("HTTP/1.1 200 OK\r\n\r\n" + std::string(kVolumeBytes, 'v')));
    const VolumeReply r = volume_attempt("mirror.test", peer.port(), "/", 30000ms, slow);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_GE(r.body, kVolumeBytes);
    const auto judged = judge_volume_attempt(r);
    EXPECT_TRUE(judged.good) << judged.line;
}

// --- The video-path check ---------------------------------------------------------------------

TEST_F(ProbeNetTest, VideoPathPassesOnTheHandshakeAlone) {
    TlsPeer peer(*cert_, [](SSL*) {});  // handshake, then close without a byte of reply
    std::vector<std::string> lines;
    const bool ok = video_path_check({"127.0.0.1"}, 36000ms,
                                     [&](const std::string& l) { lines.push_back(l); }, peer.port());
    EXPECT_TRUE(ok);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[desktop] Проба видео-пути 127.0.0.1: рукопожатие прошло, 1 байт ответа за "))
        << lines[0];
}

TEST_F(ProbeNetTest, VideoPathTriesEachHostUntilOnePasses) {
    TlsPeer peer(*cert_, testing::page_of(300));
    const config::TableResolver names({{"dead.video.test", std::nullopt}, {"rr1.video.test", 0x7f000001}});
    std::vector<std::string> lines;
    const bool ok = video_path_check({"dead.video.test", "rr1.video.test"}, 36000ms,
                                     [&](const std::string& l) { lines.push_back(l); }, peer.port(),
                                     80, names);
    EXPECT_TRUE(ok);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("[desktop] Проба видео-пути dead.video.test: провал за ")) << lines[0];
    EXPECT_NE(lines[0].find("(Timeout: dns: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("рукопожатие прошло, 300 байт ответа"), std::string::npos) << lines[1];
    EXPECT_EQ(peer.snis(), std::vector<std::string>{"rr1.video.test"});

    lines.clear();
    EXPECT_FALSE(video_path_check({"127.0.0.1"}, 36000ms,
                                  [&](const std::string& l) { lines.push_back(l); }, closed_port()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(Refused: connect: Connection refused"), std::string::npos) << lines[0];
}

TEST(VideoPath, WithoutHostsTheWebHostIsAskedOverHttp) {
    LoopbackPeer peer(http_reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    const config::TableResolver names({{std::string(video_web_host()), 0x7f000001}});
    std::vector<std::string> lines;
    EXPECT_TRUE(video_path_check({}, 36000ms, [&](const std::string& l) { lines.push_back(l); }, 443,
                                 peer.port(), names));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[desktop] Проба локального выпуска " + std::string(video_web_host()) + ": "))
        << lines[0];
    EXPECT_NE(lines[0].find("→ OK"), std::string::npos);
    EXPECT_TRUE(peer.first_recorded().starts_with("GET / HTTP/1.0\r\n"));

    lines.clear();
    const config::TableResolver none({});
    EXPECT_FALSE(video_path_check({}, 36000ms, [&](const std::string& l) { lines.push_back(l); }, 443,
                                  80, none));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[desktop] Проба локального выпуска: " + std::string(video_web_host()) +
                                     " не резолвится ("))
        << lines[0];
}

// --- A main round through a real gate ----------------------------------------------------------

// An HTTP-proxy gate that opens every CONNECT and answers every target with an HTTP reply
// carrying the echo marker; it records the host names asked for.
LoopbackPeer::Script echo_gate() {
    return [](int fd, std::string& rec) {
        const std::string head = testing::read_until(fd, "\r\n\r\n");
        if (!head.starts_with("CONNECT ")) return true;
        rec = head.substr(8, head.find(':') - 8);
        testing::send_text(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        testing::read_until(fd, "\r\n\r\n");
        testing::send_text(fd, "HTTP/1.1 200 OK\r\n\r\n" + std::string(echo_marker()));
        return true;
    };
}

struct RecordingCore final : supervisor::CorePort {
    std::vector<ProbeOutcome> outcomes;
    void feed(DiagnosisCore&, uint64_t, CoreEvent e) override {
        if (auto* o = std::get_if<ProbeOutcome>(&e)) outcomes.push_back(*o);
    }
    CoreVerdict assess(DiagnosisCore&, uint64_t) override { return {}; }
};

// The real system ports, but the target names resolve through a table.
struct LoopbackSystem final : supervisor::SystemPorts {
    config::TableResolver names{{}};
    bool child_exited() override { return false; }
    bool address_bindable(const std::string&) override { return true; }
    Result<session::Uplink, session::DesktopError> main_interface() override {
        return session::Uplink{"lo", "127.0.0.1"};
    }
    session::CommandRunner& runner() override { return session::system_runner(); }
    std::optional<supervisor::NetdevCounters> tun_counters(const std::string&) override { return {}; }
    Result<std::optional<session::Uplink>, session::DesktopError> rebuild(
        const std::optional<session::Uplink>& u, const config::RungSelection&) override {
        return u;
    }
    void restore_network(const session::RouteState&, bool) override {}
    void cleanup_routes_for(const std::string&) override {}
    PreflightResults preflight(const std::vector<config::PreflightNode>&) override { return {}; }
    TargetAnswer probe_target(size_t index, const config::ProbeCredentials& c,
                              milliseconds budget) override {
        return probe_main_target(main_probe_targets().at(index), {c.user, c.password, c.socket},
                                 budget, names);
    }
    Result<void, std::string> control_connect(uint32_t, uint16_t, milliseconds) override {
        return unexpected(std::string("not here"));
    }
};

struct Lines final : session::EngineLog {
    std::vector<std::string> lines;
    void app_line(const std::string& t) override { lines.push_back(t); }
    void xray_line(const std::string& t) override { lines.push_back(t); }
};

struct RoundFixture {
    std::shared_ptr<RecordingCore> core = std::make_shared<RecordingCore>();
    std::shared_ptr<LoopbackSystem> system = std::make_shared<LoopbackSystem>();
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
    supervisor::SupervisorState s;

    explicit RoundFixture(const std::string& gate_socket) {
        auto cfg = std::make_shared<session::SessionConfig>();
        cfg->probe = {"probe", "0123456789abcdef", gate_socket};
        s.session_config = cfg;
        s.ports = {supervisor::system_supervisor_clock(), system, core, nullptr,
                   supervisor::real_process_values()};
        s.log = log;
        s.counters = session::new_xray_counters();
        s.keep_running = std::make_shared<std::atomic<bool>>(true);
        s.switch_reason = std::make_shared<supervisor::SwitchReasonCell>();
    }
};

TEST(ProbeRound, ThroughARealGateEveryTargetIsAskedAndFed) {
    LoopbackPeer gate(LoopbackPeer::OnUnixSocket{}, echo_gate());
    RoundFixture f(gate.path());
    // The connectivity hosts resolve; the echo host does not, and is skipped.
    const auto& t = main_probe_targets();
    f.system->names = config::TableResolver({{std::string(t[0].host), std::nullopt},
                                             {std::string(t[1].host), 0x7f000001},
                                             {std::string(t[2].host), 0x7f000001},
                                             {std::string(t[3].host), 0x7f000001}});
    EXPECT_TRUE(supervisor::run_probes(f.s, {}));
    ASSERT_EQ(f.core->outcomes.size(), 6u);
    EXPECT_EQ(f.core->outcomes[0].code, 5u);
    for (size_t i = 1; i < 6; ++i) {
        EXPECT_EQ(f.core->outcomes[i].code, 0u) << i;
        EXPECT_EQ(f.core->outcomes[i].kind, t[i].kind) << i;
        EXPECT_GT(f.core->outcomes[i].value, 0u) << i;
    }
    auto asked = gate.recorded();
    std::sort(asked.begin(), asked.end());
    std::vector<std::string> want{"1.1.1.1", "208.67.222.222", std::string(t[1].host),
                                  std::string(t[2].host), std::string(t[3].host)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(asked, want);
    EXPECT_FALSE(f.s.probe_retry);
    EXPECT_TRUE(f.s.probe_started);
    EXPECT_EQ(f.s.probe_count, 1u);
}

// A gate that does not answer aborts the round without a verdict; one whose socket file is gone
// altogether is a broken core session besides, and the round asks for a heal (here deferred: the
// fixture's system has no network).
TEST(ProbeRound, ADeadGateAbortsWithoutAVerdict) {
    char dir_template[] = "/tmp/pelbux-gate-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string refusing = std::string(dir_template) + "/probe.sock";
    {  // a socket file no one listens on
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", refusing.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        ::close(fd);
    }
    const struct {
        std::string socket;
        bool heal;
    } cases[] = {{refusing, false}, {"/nonexistent/pelbux/probe.sock", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.socket);
        RoundFixture f(c.socket);
        EXPECT_TRUE(supervisor::run_probes(f.s, {}));
        EXPECT_TRUE(f.core->outcomes.empty());
        EXPECT_FALSE(f.s.probe_retry);
        const auto abort = std::find_if(f.log->lines.begin(), f.log->lines.end(), [](const std::string& l) {
            return l.starts_with("[desktop] Проба прервана: локальный вход в туннель не отвечает (gate connect: ");
        });
        ASSERT_NE(abort, f.log->lines.end());
        const bool healed = f.log->lines.back() ==
                            "[desktop] Самолечение отложено (сокеты ядра исчезли из системы): сеть недоступна, жду";
        EXPECT_EQ(healed, c.heal) << f.log->lines.back();
        EXPECT_EQ(abort + (c.heal ? 2 : 1), f.log->lines.end());
    }
    ::unlink(refusing.c_str());
    ::rmdir(dir_template);
}

}  // namespace
}  // namespace pelbux::ladder
