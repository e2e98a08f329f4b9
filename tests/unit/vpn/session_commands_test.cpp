#include "commands/vpn/session_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <atomic>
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
    std::atomic<bool> rebuild{false};
    std::atomic<bool> core{true};
    mutable std::mutex mu;
    std::optional<std::string> ended;
};

// Connects after a pause (so that two connects overlap) and can be told to throw on teardown.
class TestEngine final : public TunnelEngine {
  public:
    Result<std::shared_ptr<EngineSession>, DesktopError> connect(
        const ConnectRequest&, shell::AppHandle&, std::shared_ptr<SessionLog>) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return std::shared_ptr<EngineSession>(std::make_shared<TestSession>());
    }
    void teardown(std::shared_ptr<EngineSession>) override {
        ++teardowns;
        if (throw_on_teardown) throw std::runtime_error("teardown exploded");
    }
    std::atomic<int> teardowns{0};
    std::atomic<bool> throw_on_teardown{false};
};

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

TEST(SessionCommands, OverlappingConnectsKeepOneSessionAndTearTheOtherDown) {
    Fixture f;
    auto first = std::async(std::launch::async,
                            [&] { return f.run(connect_vpn(f.app, f.state, args_for("A"))); });
    auto second = std::async(std::launch::async,
                             [&] { return f.run(connect_vpn(f.app, f.state, args_for("B"))); });
    EXPECT_TRUE(first.get().ok);
    EXPECT_TRUE(second.get().ok);
    EXPECT_EQ(f.engine->teardowns.load(), 1);  // the displaced session, exactly once
    EXPECT_TRUE(f.state->take_session() != nullptr);
    EXPECT_TRUE(f.state->connected());
}

TEST(SessionCommands, AbnormalTeardownAnswersTheConnectFailedTextAndKeepsTheFlags) {
    Fixture f;
    ASSERT_TRUE(f.run(connect_vpn(f.app, f.state, args_for("A"))).ok);
    f.engine->throw_on_teardown = true;
    TechLogCapture capture;
    auto answer = f.run(disconnect_vpn(f.app, f.state));
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, default_user_text(ErrorKind::ConnectFailed));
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
    stored->core = false;  // the core died and no rebuild runs
    EXPECT_FALSE(get_vpn_status(state));
    EXPECT_EQ(get_vpn_state(state)["running"], false);
    EXPECT_EQ(get_vpn_state(state)["lastError"], nullptr);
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
