#include "commands/vpn/session_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "commands/vpn/desktop_error.hpp"
#include "tech_log_capture.hpp"

using namespace pelbux;

namespace {

class TestSession final : public EngineSession {
  public:
    bool rebuild_running() const override { return rebuild.load(); }
    bool core_running() override { return core.load(); }
    std::optional<std::string> ended_error() const override {
        std::lock_guard lk(mu);
        return ended;
    }
    bool phone_mode() const override { return phone.load(); }
    std::atomic<bool> rebuild{false};
    std::atomic<bool> core{true};
    std::atomic<bool> phone{false};
    mutable std::mutex mu;
    std::optional<std::string> ended;
};

// Makes its session at once and then takes `delay` (cut short by a cancel) before it commits it,
// as the real engine starts its core before its last steps; a cancelled connect tears its own
// session down, which counts as a teardown.
class TestEngine final : public TunnelEngine {
  public:
    Result<std::shared_ptr<EngineSession>, DesktopError> connect(
        const ConnectRequest&, shell::AppHandle&, std::shared_ptr<SessionLog>,
        ConnectTicket& ticket) override {
        ++entered;
        const auto until = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < until && !ticket.cancel_reason())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (refusal) return unexpected(*refusal);
        auto made = std::make_shared<TestSession>();
        if (!ticket.commit(made)) {
            teardown(made);
            return unexpected(connect_cancelled_error(ticket.cancel_reason().value_or("")));
        }
        return std::shared_ptr<EngineSession>(made);
    }
    void teardown(std::shared_ptr<EngineSession>) override {
        ++teardowns;
        if (throw_on_teardown) throw std::runtime_error("teardown exploded");
    }
    std::atomic<int> entered{0};
    std::atomic<int> teardowns{0};
    std::atomic<bool> throw_on_teardown{false};
    std::chrono::milliseconds delay{100};
    std::optional<DesktopError> refusal;  // set before a connect: the engine refuses with it
};

bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

struct Fixture {
    Fixture()
        : engine(std::make_shared<TestEngine>()),
          state(std::make_shared<XrayState>(std::make_shared<SessionLog>())),
          app(shell::AppPorts{}, std::make_shared<shell::Runtime>(2),
              std::make_shared<shell::StateRegistry>(), std::make_shared<shell::AppContext>(),
              shell::Paths{}) {
        set_tunnel_engine(engine);
    }
    ~Fixture() {
        app.runtime().shutdown();
        set_tunnel_engine(nullptr);
    }
    shell::Answer run(asio::awaitable<shell::Answer> task) {
        auto promise = std::make_shared<std::promise<shell::Answer>>();
        auto future = promise->get_future();
        app.runtime().spawn(
            [](asio::awaitable<shell::Answer> t,
               std::shared_ptr<std::promise<shell::Answer>> p) -> asio::awaitable<void> {
                p->set_value(co_await std::move(t));
            }(std::move(task), promise));
        return future.get();
    }
    std::shared_ptr<TestEngine> engine;
    std::shared_ptr<XrayState> state;
    shell::AppHandle app;
};

ConnectArgs args_for(const std::string& name) {
    ConnectArgs a;
    a.server_host = "198.51.100.1";
    a.server_name = name;
    a.server_domain = "example.test";
    a.xray_port = 443;
    a.vless_uuid = "u";
    return a;
}

}  // namespace

// A later connect takes the slot over: the earlier one, still bringing its session up, is
// cancelled, takes down what it made and says so; the later one connects.
TEST(SessionCommands, ALaterConnectCancelsTheEarlierOneStillRunning) {
    Fixture f;
    f.engine->delay = std::chrono::milliseconds(3000);
    auto first = std::async(std::launch::async,
                            [&] { return f.run(connect_vpn(f.app, f.state, args_for("A"))); });
    ASSERT_TRUE(eventually([&] { return f.engine->entered.load() == 1; }));
    f.engine->delay = std::chrono::milliseconds(0);
    auto second = f.run(connect_vpn(f.app, f.state, args_for("B")));
    auto earlier = first.get();
    EXPECT_TRUE(second.ok);
    ASSERT_FALSE(earlier.ok);
    EXPECT_EQ(earlier.error, kConnectCancelledText);
    EXPECT_EQ(earlier.kind, kConnectCancelledKind);
    EXPECT_EQ(f.engine->teardowns.load(), 1);  // the cancelled connect's own session, once
    EXPECT_TRUE(f.state->session_stored());
    EXPECT_TRUE(f.state->connected());
    EXPECT_EQ(f.state->connected_server(), "B");
}

// A disconnect during a connect ends it: when the disconnect has answered, the connect's session
// is already gone and nothing is stored, and the connect answers that it was cancelled. Meanwhile
// every client sees the connect as starting, and not connected.
TEST(SessionCommands, ADisconnectDuringAConnectCancelsItBeforeItAnswers) {
    Fixture f;
    f.engine->delay = std::chrono::milliseconds(5000);
    auto connecting = std::async(std::launch::async,
                                 [&] { return f.run(connect_vpn(f.app, f.state, args_for("A"))); });
    ASSERT_TRUE(eventually([&] { return f.engine->entered.load() == 1; }));
    auto during = get_vpn_state(*f.state);
    EXPECT_EQ(during["starting"], true);
    EXPECT_EQ(during["running"], false);
    EXPECT_EQ(during["connected"], false);

    auto down = f.run(disconnect_vpn(f.app, f.state));
    EXPECT_TRUE(down.ok);
    EXPECT_EQ(f.engine->teardowns.load(), 1);  // before the disconnect answered
    EXPECT_FALSE(f.state->session_stored());
    auto answer = connecting.get();
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, kConnectCancelledText);
    const auto after = get_vpn_state(*f.state);
    EXPECT_EQ(after["starting"], false);
    EXPECT_EQ(after["connected"], false);
    EXPECT_FALSE(f.state->connected());
    EXPECT_EQ(f.state->connected_server(), std::nullopt);
}

// The exit's stop cancels a connect under way and waits for it; a connect that begins after the
// engine began to stop is cancelled from its start and makes nothing that stays.
TEST(SessionCommands, TheStopCancelsConnectsUnderWayAndThoseThatComeAfterIt) {
    Fixture f;
    f.engine->delay = std::chrono::milliseconds(5000);
    auto connecting = std::async(std::launch::async,
                                 [&] { return f.run(connect_vpn(f.app, f.state, args_for("A"))); });
    ASSERT_TRUE(eventually([&] { return f.engine->entered.load() == 1; }));
    f.state->close_for_exit("служба останавливается");
    auto emptied = f.state->cancel_connects_and_take("выход");
    EXPECT_EQ(emptied.session, nullptr);
    await_cancelled_connects(emptied.cancelled);
    EXPECT_EQ(f.engine->teardowns.load(), 1);
    EXPECT_FALSE(connecting.get().ok);

    auto late = f.run(connect_vpn(f.app, f.state, args_for("B")));
    ASSERT_FALSE(late.ok);
    EXPECT_EQ(late.kind, kConnectCancelledKind);
    EXPECT_FALSE(f.state->session_stored());
    EXPECT_FALSE(f.state->connected());
}

TEST(SessionCommands, AbnormalTeardownAnswersTheConnectFailedTextAndKeepsTheFlags) {
    Fixture f;
    ASSERT_TRUE(f.run(connect_vpn(f.app, f.state, args_for("A"))).ok);
    f.engine->throw_on_teardown = true;
    TechLogCapture capture;
    auto answer = f.run(disconnect_vpn(f.app, f.state));
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, default_user_text(ErrorKind::ConnectFailed));
    EXPECT_EQ(answer.kind, "ConnectFailed");
    EXPECT_TRUE(f.state->connected());
    EXPECT_EQ(f.state->connected_server(), "A");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("рабочий поток «отключение» завершился аварийно: "))
        << lines[0];
    EXPECT_NE(lines[0].find("teardown exploded"), std::string::npos);
}

TEST(SessionCommands, RunningFollowsTheRebuildFlagThenTheCore) {
    TestSession s;
    s.core = false;
    EXPECT_FALSE(session_is_running(s));
    s.rebuild = true;  // a rebuild counts as running even while the core is down
    EXPECT_TRUE(session_is_running(s));

    XrayState state(std::make_shared<SessionLog>());
    EXPECT_FALSE(get_vpn_status(state));
    auto stored = std::make_shared<TestSession>();
    state.store_session(stored);
    EXPECT_TRUE(get_vpn_status(state));
    state.set_connected(true);
    stored->core = false;  // the core died and no rebuild runs
    EXPECT_FALSE(get_vpn_status(state));
    EXPECT_EQ(get_vpn_state(state)["running"], false);
    // The commands' flag stays until a disconnect: a close now hides the window.
    EXPECT_EQ(get_vpn_state(state)["connected"], true);
    EXPECT_EQ(get_vpn_state(state)["lastError"], nullptr);
}

// The state names the running session's own mode, which a phone setting saved since does not
// change; without a running session there is none.
TEST(SessionCommands, TheStateCarriesTheRunningSessionsPhoneMode) {
    XrayState state(std::make_shared<SessionLog>());
    EXPECT_EQ(get_vpn_state(state)["phoneMode"], nullptr);
    auto direct = std::make_shared<TestSession>();
    state.store_session(direct);
    EXPECT_EQ(get_vpn_state(state)["phoneMode"], false);
    auto phone = std::make_shared<TestSession>();
    phone->phone = true;
    state.store_session(phone);
    EXPECT_EQ(get_vpn_state(state)["phoneMode"], true);
    phone->core = false;  // the core died: no session runs
    EXPECT_EQ(get_vpn_state(state)["phoneMode"], nullptr);
}

// Every heal failed: the core may still run, but the session is over and says why.
TEST(SessionCommands, ASessionEndedByAFailureIsNotRunningAndCarriesTheError) {
    XrayState state(std::make_shared<SessionLog>());
    auto stored = std::make_shared<TestSession>();
    state.store_session(stored);
    EXPECT_EQ(get_vpn_state(state)["lastError"], nullptr);
    {
        std::lock_guard lk(stored->mu);
        stored->ended = "Узел не отвечает";
    }
    stored->rebuild = true;
    EXPECT_FALSE(get_vpn_status(state));
    const auto report = get_vpn_state(state);
    EXPECT_EQ(report["running"], false);
    EXPECT_EQ(report["lastError"], "Узел не отвечает");
}

// A refused connect answers the user's text with the error's kind beside it: the chosen text when
// one was set, the kind's default text otherwise.
TEST(SessionCommands, RefusedConnectCarriesTheErrorKind) {
    const std::string ipv6 = "Включён системный IPv6 — с ним полный туннель работать не будет.";
    struct Case {
        DesktopError error;
        std::string text;
        std::string kind;
    };
    std::vector<Case> cases = {
        {with_user_text(DesktopError{"m", std::nullopt, ErrorKind::FullTunnelUnsupported}, ipv6), ipv6,
         "FullTunnelUnsupported"},
        {DesktopError{"m", std::nullopt, ErrorKind::CoreFailed},
         std::string(default_user_text(ErrorKind::CoreFailed)), "CoreFailed"},
        {DesktopError{"m", std::nullopt, ErrorKind::FilesDamaged},
         std::string(default_user_text(ErrorKind::FilesDamaged)), "FilesDamaged"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.engine->refusal = c.error;
        auto answer = f.run(connect_vpn(f.app, f.state, args_for("A")));
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, c.text);
        EXPECT_EQ(answer.kind, c.kind);
        EXPECT_FALSE(f.state->connected());
    }
}

