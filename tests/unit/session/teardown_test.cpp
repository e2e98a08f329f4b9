#include "commands/desktop_tun/session/teardown.hpp"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/desktop_tun/session/config_file.hpp"
#include "commands/desktop_tun/session/engine_order.hpp"
#include "fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace pelbux::session {
namespace {

using testing::FakeRunner;
using pelbux::test::TempDir;
using Lines = std::vector<std::string>;

struct SessionFixture {
    TempDir dir;
    FakeRunner runner;
    TunnelSession session;
    std::string config_path;
    int diag_clears = 0;
    TeardownContext ctx;

    SessionFixture() {
        runner.ok("ip route show default", "default via 10.0.0.1 dev eth0");
        config_path = dir.file("pelbux-xray-tun.json", "{}", 0600);
        auto config = std::make_shared<SessionConfig>();
        config->tun_name = "pelbux0";
        config->bypass_ipv4 = {{203, 0, 113, 5}};
        config->config_path = config_path;
        auto child = process::Child::spawn({.argv = {"sleep", "30"}, .capture_output = false});
        RouteState routes{"pelbux0", {{203, 0, 113, 5}}, "10.0.0.1", "eth0", std::nullopt};
        session = assemble_session(std::move(child).value(), routes,
                                   std::make_shared<std::atomic<bool>>(true), config);
        ctx.runner = &runner;
        ctx.dns = DnsFiles{dir.path() + "/resolv.conf", ""};
        ctx.clear_diagnosis_slots = [this] { ++diag_clears; };
    }
    bool routes_removed_by_name() const {
        for (const auto& c : runner.calls) {
            if (c == "ip route del 203.0.113.5/32 via 10.0.0.1 dev eth0") return true;
        }
        return false;
    }
};

TEST(Teardown, RestoresKillsAndDeletesWithoutWaiting) {
    SessionFixture f;
    pid_t pid = f.session.xray_child->child->pid();
    auto started = std::chrono::steady_clock::now();
    teardown_full_tunnel(f.session, f.ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(f.diag_clears, 1);
    EXPECT_FALSE(f.session.keep_running->load());
    EXPECT_FALSE(f.session.route_state->state.has_value());
    EXPECT_TRUE(xray_exited(*f.session.xray_child));
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the id no longer names our child
    EXPECT_FALSE(std::filesystem::exists(f.config_path));
    EXPECT_EQ(f.runner.calls.front(), "resolvectl revert pelbux0");
    EXPECT_EQ(f.runner.calls.back(), "ip addr del 198.18.0.1/30 dev pelbux0");
    // restore_network only: no second removal by name.
    EXPECT_EQ(f.runner.calls.size(), 7u);
    EXPECT_TRUE(f.session.rebuild_lock->try_lock());  // released again
    f.session.rebuild_lock->unlock();

    // Done twice (an empty cell, a missing file, a reaped core): nothing fails.
    f.runner.calls.clear();
    teardown_full_tunnel(f.session, f.ctx);
    EXPECT_TRUE(f.runner.calls.empty());
}

TEST(Teardown, ARebuildHoldingTheLockIsNotWaitedForBeyondTheLimit) {
    SessionFixture f;
    f.ctx.rebuild_wait_seconds = 0;  // gives up at the first attempt a whole second in
    std::promise<void> release;
    std::promise<void> holding;
    std::thread rebuild([&] {
        std::lock_guard lk(*f.session.rebuild_lock);
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    auto started = std::chrono::steady_clock::now();
    teardown_full_tunnel(f.session, f.ctx);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::milliseconds(1800));
    EXPECT_TRUE(f.routes_removed_by_name());
    EXPECT_EQ(f.runner.calls.back(), "ip addr del 198.18.0.1/30 dev pelbux0");
    EXPECT_TRUE(xray_exited(*f.session.xray_child));
    EXPECT_FALSE(std::filesystem::exists(f.config_path));
    release.set_value();
    rebuild.join();
}

TEST(Teardown, TaskDropsTheSession) {
    SessionFixture f;
    auto keep = f.session.keep_running;
    std::weak_ptr<XrayChildCell> child = f.session.xray_child;
    teardown_task(std::move(f.session), f.ctx);
    EXPECT_FALSE(keep->load());
    EXPECT_TRUE(child.expired());
}

TEST(ConfigFile, TemporaryDirectoryAndOwnerOnlyFile) {
    TempDir t;
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    auto with_tmpdir = [](const char* v) {
        if (v)
            ::setenv("TMPDIR", v, 1);
        else
            ::unsetenv("TMPDIR");
        return xray_config_path();
    };
    EXPECT_EQ(with_tmpdir(nullptr), "/tmp/pelbux-xray-tun.json");
    EXPECT_EQ(with_tmpdir("relative/dir"), "/tmp/pelbux-xray-tun.json");
    EXPECT_EQ(with_tmpdir("/nonexistent-pelbux"), "/tmp/pelbux-xray-tun.json");
    if (::geteuid() == 0) {
        EXPECT_EQ(with_tmpdir((t.path() + "/").c_str()), t.path() + "/pelbux-xray-tun.json");
        ::chmod(t.path().c_str(), 0777);
        EXPECT_EQ(with_tmpdir(t.path().c_str()), "/tmp/pelbux-xray-tun.json");
        ::chmod(t.path().c_str(), 0700);
    }
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");

    std::string path = t.path() + "/pelbux-xray-tun.json";
    t.file("pelbux-xray-tun.json", "old", 0644);
    ASSERT_TRUE(write_xray_config(path, "{\"a\":1}"));
    EXPECT_EQ(t.read("pelbux-xray-tun.json"), "{\"a\":1}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto failed = write_xray_config(t.path() + "/missing/x.json", "{}");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::FilesDamaged);
    EXPECT_EQ(
        failed.error().message.rfind("не записан конфиг " + t.path() + "/missing/x.json: ", 0), 0u);
}

TEST(EngineOrder, ConnectWaitsForAScheduledStartupCleanup) {
    await_startup_cleanup();  // nothing scheduled: returns at once
    startup_cleanup_scheduled();
    auto waiting = std::async(std::launch::async, [] { await_startup_cleanup(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    FakeRunner runner;
    run_startup_cleanup(runner, DnsFiles{"/nonexistent/resolv.conf", ""});
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(runner.calls.size(), 7u);
}

}  // namespace
}  // namespace pelbux::session
