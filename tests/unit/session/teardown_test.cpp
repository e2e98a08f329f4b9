#include "commands/desktop_tun/session/teardown.hpp"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/desktop_tun/session/config_file.hpp"
#include "commands/desktop_tun/session/engine_lock.hpp"
#include "commands/desktop_tun/session/engine_order.hpp"
#include "core_leftovers.hpp"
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
        config->sockets = config::core_sockets(dir.path());
        testing::leave_killed_core_sockets(dir);
        auto child = process::Child::spawn({.argv = {"sleep", "30"}, .capture_output = false});
        RouteState routes{"pelbux0", {{203, 0, 113, 5}}, "10.0.0.1", "eth0", std::nullopt};
        session = assemble_session(std::move(child).value(), routes,
                                   std::make_shared<std::atomic<bool>>(true), config);
        ctx.runner = &runner;
        ctx.dns = DnsFiles{dir.path() + "/resolv.conf", ""};
        ctx.clear_diagnosis_slots = [this] { ++diag_clears; };
    }
    bool routes_removed_by_name() const { return runner.ran("ip route del 203.0.113.5/32 via 10.0.0.1 dev eth0"); }
};

TEST(Teardown, RestoresKillsAndDeletesWithoutWaiting) {
    SessionFixture f;
    pid_t pid = f.session.xray_child->child->pid();
    // A free rebuild lock is taken at the first attempt: the session's own restore runs and
    // nothing is removed by name a second time (the count of commands below).
    teardown_full_tunnel(f.session, f.ctx);
    EXPECT_EQ(f.diag_clears, 1);
    EXPECT_FALSE(f.session.keep_running->load());
    EXPECT_FALSE(f.session.route_state->state.has_value());
    EXPECT_TRUE(xray_exited(*f.session.xray_child));
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the id no longer names our child
    EXPECT_FALSE(std::filesystem::exists(f.config_path));
    EXPECT_TRUE(std::filesystem::is_empty(f.dir.path() + "/core"));  // the core's sockets went too
    EXPECT_EQ(f.runner.calls.front(), "resolvectl revert pelbux0");
    // The session's end takes the fail-closed routes too, then the engine's NAT table;
    // restore_network only: no second removal by name.
    EXPECT_TRUE(f.runner.ran("ip route del blackhole 128.0.0.0/1 metric 65535"));
    EXPECT_EQ(f.runner.calls.back(), "nft delete table ip pelbux_ports");
    EXPECT_EQ(f.runner.calls.size(), 10u);
    EXPECT_TRUE(f.session.rebuild_lock->try_lock());  // released again
    f.session.rebuild_lock->unlock();

    // Done twice (an empty cell, a missing file, a reaped core): nothing fails, and the only
    // commands are the fail-closed routes' removal, which a failed rebuild would have left, and
    // that of the engine's own table, which nothing else would take.
    f.runner.calls.clear();
    teardown_full_tunnel(f.session, f.ctx);
    EXPECT_EQ(f.runner.calls, (std::vector<std::string>{"ip route del blackhole 0.0.0.0/1 metric 65535",
                                                        "ip route del blackhole 128.0.0.0/1 metric 65535",
                                                        "nft delete table ip pelbux_ports"}));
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
    // The limit is the behaviour: about one second, checked with several times that as margin.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(f.routes_removed_by_name());
    EXPECT_TRUE(f.runner.ran("ip addr del 198.18.0.1/30 dev pelbux0"));
    EXPECT_TRUE(f.runner.ran("ip route del blackhole 128.0.0.0/1 metric 65535"));
    EXPECT_EQ(f.runner.calls.back(), "nft delete table ip pelbux_ports");
    EXPECT_TRUE(xray_exited(*f.session.xray_child));
    EXPECT_FALSE(std::filesystem::exists(f.config_path));
    release.set_value();
    rebuild.join();
}

// The flag goes first, so a supervisor finishing its tick cannot refill the slots emptied next;
// the supervisor is waited for last, once the rebuild lock is free again for it to finish.
TEST(Teardown, StopsTheFlagBeforeTheSlotsAndWaitsForTheSupervisorLast) {
    struct Supervisor final : SupervisorThread {
        std::shared_ptr<std::mutex> lock;
        std::vector<int64_t> waits;
        bool lock_free = false;
        bool finish(int64_t wait_ms) override {
            waits.push_back(wait_ms);
            lock_free = lock->try_lock();
            if (lock_free) lock->unlock();
            return true;
        }
    };
    SessionFixture f;
    auto sup = std::make_shared<Supervisor>();
    sup->lock = f.session.rebuild_lock;
    f.session.supervisor = sup;
    std::optional<bool> running_at_clear;
    f.ctx.clear_diagnosis_slots = [&] { running_at_clear = f.session.keep_running->load(); };
    f.ctx.supervisor_wait_ms = 1234;
    teardown_full_tunnel(f.session, f.ctx);
    EXPECT_EQ(running_at_clear, std::optional<bool>(false));
    EXPECT_EQ(sup->waits, std::vector<int64_t>{1234});
    EXPECT_TRUE(sup->lock_free);
}

TEST(Teardown, TaskDropsTheSession) {
    SessionFixture f;
    auto keep = f.session.keep_running;
    std::weak_ptr<XrayChildCell> child = f.session.xray_child;
    teardown_task(std::move(f.session), f.ctx);
    EXPECT_FALSE(keep->load());
    EXPECT_TRUE(child.expired());
}

// The file holding the VLESS id and the probe password lives in the root-only run directory, so
// what a user can do to TMPDIR or /tmp (a symlinked TMPDIR, a TMPDIR under a parent the user
// owns, a directory planted under the file's name) no longer reaches it.
TEST(ConfigFile, LivesInTheRunDirectoryWhateverTmpdirSays) {
    TempDir t;
    EXPECT_EQ(xray_config_path(), "/run/pelbux/pelbux-xray-tun.json");
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::mkdir((t.path() + "/user").c_str(), 0700);
    ::mkdir((t.path() + "/user/tmp").c_str(), 0700);
    if (::geteuid() == 0) ::chown((t.path() + "/user").c_str(), 65534, 65534);
    ::symlink((t.path() + "/user/tmp").c_str(), (t.path() + "/link").c_str());
    ::mkdir((t.path() + "/user/tmp/pelbux-xray-tun.json").c_str(), 0700);
    ::mkdir((t.path() + "/run").c_str(), 0700);
    for (const std::string& tmpdir : {t.path() + "/link", t.path() + "/user/tmp"}) {
        SCOPED_TRACE(tmpdir);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        EXPECT_EQ(xray_config_path(), "/run/pelbux/pelbux-xray-tun.json");
        ASSERT_TRUE(write_xray_config(t.path() + "/run", "{\"a\":1}"));
        EXPECT_EQ(t.read("run/pelbux-xray-tun.json"), "{\"a\":1}");
        struct stat st {};
        ASSERT_EQ(::stat((t.path() + "/run/pelbux-xray-tun.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(std::filesystem::is_directory(t.path() + "/user/tmp/pelbux-xray-tun.json"));
    }
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    remove_xray_config(t.path() + "/run/pelbux-xray-tun.json");
    EXPECT_FALSE(std::filesystem::exists(t.path() + "/run/pelbux-xray-tun.json"));
}

TEST(ConfigFile, AnUnsafeRunDirectoryIsRefusedAndGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
    struct Case {
        const char* what;
        unsigned mode;
        uid_t owner;
    };
    for (const Case& c : {Case{"foreign-owned", 0700, 65534}, Case{"group-writable", 0770, 0}}) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const std::string dir = t.path() + "/run";
        ::mkdir(dir.c_str(), 0700);
        ::chmod(dir.c_str(), c.mode);
        ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
        auto failed = write_xray_config(dir, "{}");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, ErrorKind::FilesDamaged);
        EXPECT_EQ(failed.error().message.rfind(
                      "не записан конфиг " + dir + "/pelbux-xray-tun.json: " + dir + ": ", 0),
                  0u)
            << failed.error().message;
        EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
}

// One tunnel per machine: a second taker of the lock is refused while the first holds it, and
// succeeds once it is released; the lock file is root's, in the checked directory.
TEST(EngineLock, OneHolderAtATime) {
    TempDir t;
    const std::string dir = t.path() + "/run";
    auto first = take_engine_lock(dir);
    ASSERT_TRUE(first) << first.error();
    auto second = take_engine_lock(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), dir + "/engine.lock занят другой копией PELBUX");
    ::close(*first);
    auto third = take_engine_lock(dir);
    ASSERT_TRUE(third) << third.error();
    struct stat st {};
    ASSERT_EQ(::lstat((dir + "/engine.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::close(*third);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        auto refused = take_engine_lock(dir);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().rfind(dir + ": ", 0), 0u) << refused.error();
    }
}

TEST(EngineOrder, ConnectWaitsForAScheduledStartupCleanup) {
    await_startup_cleanup();  // nothing scheduled: returns at once
    startup_cleanup_scheduled();
    auto waiting = std::async(std::launch::async, [] { await_startup_cleanup(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    FakeRunner runner;
    run_startup_cleanup(runner, DnsFiles{"/nonexistent/resolv.conf", ""});
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The device's leftovers, then a NAT table an earlier run left.
    EXPECT_EQ(runner.calls.size(), 10u);
    EXPECT_EQ(runner.calls.back(), "nft delete table ip pelbux_ports");
}

}  // namespace
}  // namespace pelbux::session
