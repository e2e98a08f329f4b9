#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "commands/desktop_tun/ladder/freeze_watcher.hpp"
#include "commands/desktop_tun/ladder/supervisor_ports.hpp"
#include "tls_peer.hpp"

namespace pelbux::ladder {
namespace {

using namespace std::chrono_literals;
using testing::TlsPeer;
using testing::closed_port;

TEST(FreezeDecision, Table) {
    struct Case {
        FreezeRead read;
        FreezeOutcome want;
    } cases[] = {
        {{32768, false, 0}, FreezeOutcome::Breathing},     // enough data, timed end or not
        {{40000, true, 0}, FreezeOutcome::Breathing},
        {{1024, true, 0}, FreezeOutcome::Breathing},       // ended after the minimum
        {{1023, true, 0}, FreezeOutcome::Inconclusive},    // ended one byte short
        {{0, true, 0}, FreezeOutcome::Inconclusive},
        {{0, false, 8000}, FreezeOutcome::Freeze},         // silent for the whole limit
        {{5000, false, 8100}, FreezeOutcome::Freeze},      // data, then silence
        {{5000, false, 7999}, FreezeOutcome::Inconclusive},  // still trickling at the deadline
        {{5000, false, 0}, FreezeOutcome::Inconclusive},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decide_freeze_outcome(c.read), c.want)
            << c.read.total << " ended " << c.read.stream_ended << " silence "
            << c.read.last_silence_ms;
}

// Reads the request head, then hands over to `then`.
TlsPeer::Serve after_request(std::function<void(SSL*)> then) {
    return [then](SSL* ssl) {
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && SSL_read(ssl, &c, 1) == 1) head += c;
        then(ssl);
    };
}

class FreezeCheckTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { cert_ = new testing::TestCert(testing::make_cert("node", "")); }
    static void TearDownTestSuite() { delete cert_; }
    static testing::TestCert* cert_;
};
testing::TestCert* FreezeCheckTest::cert_ = nullptr;

TEST_F(FreezeCheckTest, RefusedIsDirectLegDown) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(check_foreign_leg("127.0.0.1", "node.example", closed_port()).outcome,
              FreezeOutcome::DirectDown);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "a refusal does not wait";
}

TEST_F(FreezeCheckTest, ClosedStreamsByByteCount) {
    for (const auto& [bytes, want] :
         {std::pair{size_t{1024}, FreezeOutcome::Breathing},
          std::pair{size_t{1023}, FreezeOutcome::Inconclusive},
          std::pair{size_t{40000}, FreezeOutcome::Breathing}}) {
        TlsPeer peer(*cert_, testing::page_of(bytes));
        const FreezeCheck c = check_foreign_leg("127.0.0.1", "node.example", peer.port());
        EXPECT_EQ(c.outcome, want) << bytes;
        // Reading stops once enough has come.
        if (bytes < kFreezeEnoughBytes) EXPECT_EQ(c.total, bytes);
        else EXPECT_GE(c.total, kFreezeEnoughBytes);
        EXPECT_EQ(peer.snis(), std::vector<std::string>{"node.example"});
    }
}

TEST_F(FreezeCheckTest, SilentAfterHandshakeIsFreeze) {
    TlsPeer peer(*cert_, after_request([](SSL*) { std::this_thread::sleep_for(11s); }));
    const auto t0 = std::chrono::steady_clock::now();
    const FreezeCheck c = check_foreign_leg("127.0.0.1", "node.example", peer.port());
    EXPECT_EQ(c.outcome, FreezeOutcome::Freeze);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 8s);
}

TEST_F(FreezeCheckTest, TricklingForTheWholeLimitIsInconclusive) {
    TlsPeer peer(*cert_, after_request([](SSL* ssl) {
                     const auto end = std::chrono::steady_clock::now() + 22s;
                     while (std::chrono::steady_clock::now() < end) {
                         if (SSL_write(ssl, "trickle", 7) != 7) return;
                         std::this_thread::sleep_for(2s);
                     }
                 }));
    const FreezeCheck c = check_foreign_leg("127.0.0.1", "node.example", peer.port());
    EXPECT_EQ(c.outcome, FreezeOutcome::Inconclusive);
    EXPECT_GT(c.total, 0u);
    EXPECT_LT(c.total, kFreezeEnoughBytes);
}

// The loop on a scripted world: outcomes by check number, pauses counted.
struct ScriptedWorld {
    std::vector<FreezeOutcome> outcomes;
    std::shared_ptr<std::atomic<bool>> keep = std::make_shared<std::atomic<bool>>(true);
    int stop_during_check = 0;  // clears keep_running while this check runs
    int sleeps = 0;
    uint64_t clock = 0;
    std::vector<std::pair<bool, uint64_t>> published;
    std::vector<uint8_t> sent;

    FreezeWatcherWorld world() {
        FreezeWatcherWorld w;
        w.check = [this](int n) {
            if (n == stop_during_check) keep->store(false);
            const size_t i = std::min<size_t>(static_cast<size_t>(n - 1), outcomes.size() - 1);
            return FreezeCheck{outcomes[i], 0};
        };
        w.sleep_second = [this] {
            ++sleeps;
            clock += 1000;
        };
        w.uptime = [this] { return clock; };
        w.publish = [this](bool f, uint64_t t) { published.emplace_back(f, t); };
        w.sent = [this](uint8_t o) { sent.push_back(o); };
        return w;
    }
};

struct LinesLog : session::EngineLog {
    std::vector<std::string> lines;
    void app_line(const std::string& t) override { lines.push_back(t); }
    void xray_line(const std::string&) override {}
};

TEST(FreezeWatcherLoop, PublishesOnChangeOnlyAndSendsTheFirstOutcomeOnce) {
    ScriptedWorld s;
    s.outcomes = {FreezeOutcome::Freeze, FreezeOutcome::Freeze, FreezeOutcome::Breathing,
                  FreezeOutcome::Breathing};
    s.stop_during_check = 0;
    auto log = std::make_shared<LinesLog>();
    auto channel = config::make_freeze_channel();
    FreezeWatcherInputs in{std::move(channel.sender), "node.example", "sni.example", 443, log,
                           s.keep};
    FreezeWatcherWorld w = s.world();
    // End the session in the pause after the fourth check.
    w.sleep_second = [&s] {
        if (++s.sleeps == 3 * 300 + 1) s.keep->store(false);
        s.clock += 1000;
    };
    watch_foreign_leg(std::move(in), w);

    // The first check's time read 0: it is stored as 1 so that it is not taken for "never".
    const std::vector<std::pair<bool, uint64_t>> want{{true, 1}, {false, 600000}};
    EXPECT_EQ(s.published, want);
    EXPECT_EQ(s.sent, std::vector<uint8_t>{1});
    EXPECT_EQ(channel.receiver.receive_for(0), std::optional<uint8_t>(1));
    ASSERT_EQ(log->lines.size(), 2u);
    EXPECT_EQ(log->lines[0],
              "[desktop] Заморозка загран-плеча: TLS к node.example:443 встал, данные не идут 8 с "
              "— прямые ступени понижаю в приоритете, рулит RU-relay");
    EXPECT_EQ(log->lines[1],
              "[desktop] Загран-плечо дышит: 0 Б с node.example:443 за пределами туннеля — прямые "
              "ступени равноправны");
    EXPECT_EQ(s.sleeps, 3 * 300 + 1);
}

TEST(FreezeWatcherLoop, ASessionEndedDuringACheckPublishesNothingAndDoesNotSleep) {
    ScriptedWorld s;
    s.outcomes = {FreezeOutcome::DirectDown, FreezeOutcome::Freeze};
    s.stop_during_check = 2;
    auto log = std::make_shared<LinesLog>();
    FreezeWatcherInputs in{std::nullopt, "h", "h", 8443, log, s.keep};
    watch_foreign_leg(std::move(in), s.world());
    EXPECT_EQ(s.published.size(), 1u);
    EXPECT_EQ(s.sleeps, 300);
    EXPECT_EQ(log->lines,
              std::vector<std::string>{"[desktop] Прямое плечо к h:8443 не поднимается — это не "
                                       "заморозка, дальше смотрит лестница"});
}

TEST(FreezeMark, TimeIsVisibleWithTheFlag) {
    publish_freeze_mark(true, 1234);
    const FreezeMark m = read_freeze_mark();
    EXPECT_TRUE(m.freeze);
    EXPECT_EQ(m.time_ms, 1234u);
    publish_freeze_mark(false, 1300);
    EXPECT_FALSE(read_freeze_mark().freeze);
    // The supervisor's rescan reads the pair through the same reader, flag first.
    publish_freeze_mark(true, 4321);
    const FreezeMark seen = supervisor::real_process_values()->freeze_mark();
    EXPECT_TRUE(seen.freeze);
    EXPECT_EQ(seen.time_ms, 4321u);
    publish_freeze_mark(false, 4400);
}

}  // namespace
}  // namespace pelbux::ladder
