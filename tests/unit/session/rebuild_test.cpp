#include "commands/desktop_tun/session/rebuild.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/json_read.hpp"
#include "core_leftovers.hpp"
#include "fake_runner.hpp"
#include "recording_log.hpp"
#include "support/temp_dir.hpp"

namespace pelbux::session {
namespace {

using testing::FakeRunner;
using testing::RecordingLog;
using pelbux::test::TempDir;

// A running session whose core is a shell script: the old core sleeps; the new one may write a
// new interface index into the fake sysfs tree when it starts.
struct RebuildBench {
    TempDir dir;
    FakeRunner runner;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    RebuildParts parts;
    RebuildEnv env;
    std::shared_ptr<SessionConfig> config = std::make_shared<SessionConfig>();
    pid_t old_pid = 0;
    const Uplink uplink{"eth7", "192.168.150.2"};

    RebuildBench() {
        runner.ok("ip route show default", "default via 192.168.150.1 dev eth7");
        config->tun_name = "pelbux0";
        config->config_path = dir.path() + "/pelbux-xray-tun.json";
        config->xray_assets = dir.path();
        config->xray_bin = dir.path() + "/xray";
        config->bypass_ipv4 = {{203, 0, 113, 7}};
        config->server_ipv4 = {203, 0, 113, 7};
        config->xray_port = 443;
        config->sockets = config::core_sockets(dir.path());
        config->probe = {"probe", "0123456789abcdef", config->sockets.probe};
        config->connect_config = R"({"mainServer":{"host":"203.0.113.7","serverName":"node.test"}})";
        config->inputs.server_ipv4 = 0xCB007107u;
        config->inputs.xray_port = 443;
        config->inputs.vless_uuid = "00000000-0000-4000-8000-000000000000";
        config->inputs.server_domain = "node.test";
        config->inputs.tun_name = "pelbux0";
        config->inputs.connect_config = config->connect_config;
        config->inputs.ladder = {{0, 0}};
        config->inputs.sockets = config->sockets;
        config->current_path->set("узел 203.0.113.7:443");
        parts.config = config;
        parts.xray_child = std::make_shared<XrayChildCell>();
        auto old = process::Child::spawn({.argv = {"sleep", "30"}, .capture_output = false});
        old_pid = (*old)->pid();
        parts.xray_child->child = std::move(old).value();
        parts.route_state = std::make_shared<RouteStateCell>();
        parts.route_state->state =
            RouteState{"pelbux0", {{203, 0, 113, 7}}, "192.168.150.1", "eth7", std::nullopt};
        parts.log = log;
        parts.counters = new_xray_counters();
        parts.counters->start_generation = 1;
        parts.keep_running = std::make_shared<std::atomic<bool>>(true);
        parts.rebuild_lock = std::make_shared<std::mutex>();
        env.runner = &runner;
        env.dns = DnsFiles{dir.file("resolv.conf", "nameserver 192.0.2.53\n"), ""};
        env.bindable = [](const std::string&) { return true; };
        env.adapter_wait = {40, std::chrono::milliseconds(10)};
        env.sys_class_net = dir.path() + "/net";
        index(7);
        core("exec sleep 30");
    }
    void index(int n) { dir.file("net/pelbux0/ifindex", std::to_string(n) + "\n"); }
    // The new core; `$NET` is the fake sysfs tree.
    void core(const std::string& body) {
        dir.file("xray", "#!/bin/sh\nNET='" + env.sys_class_net + "'\n" + body + "\n", 0755);
    }
    Result<std::optional<Uplink>, DesktopError> rebuild(std::optional<Uplink> u) {
        return rebuild_tunnel(parts, env, u, config::RungSelection{{0, 0}, 0, false});
    }
    Result<std::optional<Uplink>, DesktopError> rebuild() { return rebuild(uplink); }
    bool ran(const std::string& line) const { return runner.ran(line); }
    bool logged(const std::string& line) {
        auto app = log->app();
        return std::find(app.begin(), app.end(), line) != app.end();
    }
    bool old_core_alive() const { return ::kill(old_pid, 0) == 0; }
    bool new_core_running() {
        std::lock_guard lk(parts.xray_child->mu);
        return parts.xray_child->child && parts.xray_child->child->pid() != old_pid &&
               parts.xray_child->child->kill(0);
    }
};

// Refusals before anything is touched: the old core and its routes stay.
TEST(Rebuild, RefusesWithoutTouchingTheRunningCore) {
    struct Case {
        const char* name;
        bool stopped;
        std::optional<Uplink> uplink;
        bool bindable;
        ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"stopped", true, Uplink{"eth7", "192.168.150.2"}, true, ErrorKind::ConnectFailed,
         "сессия остановлена во время пересборки"},
        {"no uplink", false, std::nullopt, true, ErrorKind::Network,
         "основной сетевой интерфейс не определён"},
        {"address gone", false, Uplink{"eth7", "192.168.150.2"}, false, ErrorKind::Network,
         "локальный адрес 192.168.150.2 больше не пригоден для исходящих"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RebuildBench b;
        b.parts.keep_running->store(!c.stopped);
        b.env.bindable = [&c](const std::string&) { return c.bindable; };
        auto r = b.rebuild(c.uplink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_TRUE(b.runner.calls.empty());
        EXPECT_TRUE(b.old_core_alive());
        EXPECT_TRUE(b.parts.route_state->state.has_value());
        if (c.stopped) {
            EXPECT_EQ(user_message(r.error()), "Подключение остановлено.");
        }
    }
}

// The old device still exists with its old index: presence alone is not the new core's adapter;
// a new index, or the new generation's mark, is. Each success leaves the session as a connect
// would.
TEST(Rebuild, WaitsForTheNewCoresAdapterAndSetsTheRoutesUpAgain) {
    for (const char* how : {"new index", "up mark"}) {
        SCOPED_TRACE(how);
        RebuildBench b;
        if (std::string(how) == "new index") b.core("echo 9 > \"$NET/pelbux0/ifindex\"; exec sleep 30");
        else b.parts.counters->tun_up_generation = 2;  // as the new reader would mark it
        b.parts.counters->attempts = 5;
        b.parts.counters->x509_node_mismatches = 2;
        b.parts.counters->video_requests = 3;
        auto r = b.rebuild();
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(*r);
        EXPECT_EQ((*r)->address, "192.168.150.2");
        EXPECT_TRUE(b.logged("[desktop] Основной интерфейс: eth7 (192.168.150.2)"));
        EXPECT_FALSE(b.old_core_alive());
        EXPECT_TRUE(b.new_core_running());
        EXPECT_EQ(b.parts.counters->start_generation.load(), 2u);
        // The link was there: the old state is undone with its device routes.
        EXPECT_TRUE(b.ran("ip route del 0.0.0.0/1 dev pelbux0"));
        EXPECT_TRUE(b.ran("ip rule add fwmark 255 lookup 100 prio 100"));
        // The fail-closed routes stay through the gap and are put in place again.
        EXPECT_FALSE(b.runner.ran_prefix("ip route del blackhole"));
        EXPECT_TRUE(b.ran("ip route replace blackhole 0.0.0.0/1 metric 65535"));
        EXPECT_TRUE(b.parts.route_state->state.has_value());
        EXPECT_EQ(b.parts.counters->attempts.load(), 0u);
        EXPECT_EQ(b.parts.counters->x509_node_mismatches.load(), 0u);
        EXPECT_EQ(b.parts.counters->video_requests.load(), 3u);
        auto doc = json_read::parse(b.dir.read("pelbux-xray-tun.json"));
        ASSERT_TRUE(doc);
        EXPECT_NE(doc->dump().find("192.168.150.2"), std::string::npos);  // the new uplink
        EXPECT_EQ(b.parts.counters->copy_dial_texts().node_sni, "node.test");
        kill_and_reap(*b.parts.xray_child);
    }
}

// The killed core's socket files stay behind; the new core is started on the same paths with
// them gone, so it can listen there again.
TEST(Rebuild, TheNewCoreGetsTheSameSocketsWithTheOldOnesRemoved) {
    RebuildBench b;
    const std::string dir = testing::leave_killed_core_sockets(b.dir);
    b.core("ls -A '" + dir + "' > '" + b.dir.path() + "/leftovers'; echo 9 > \"$NET/pelbux0/ifindex\"; exec sleep 30");
    auto r = b.rebuild();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(b.dir.read("leftovers"), "");
    auto doc = json_read::parse(b.dir.read("pelbux-xray-tun.json"));
    ASSERT_TRUE(doc);
    const std::string text = doc->dump();
    EXPECT_NE(text.find("\"" + dir + "/api.sock,0600\""), std::string::npos);
    EXPECT_NE(text.find("\"" + dir + "/probe.sock,0600\""), std::string::npos);
    kill_and_reap(*b.parts.xray_child);
}

// The core killed from outside: the link is gone, so only the rule, table 100 and the host
// routes are undone; without an old index the new link is accepted as it appears.
TEST(Rebuild, AfterTheCoreDiedTheDeviceRoutesAreNotUndone) {
    RebuildBench b;
    std::filesystem::remove_all(b.env.sys_class_net);
    b.runner.fail("ip link show pelbux0", "Device \"pelbux0\" does not exist.");
    b.runner.limit("ip link show pelbux0", 1);
    auto r = b.rebuild();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(b.ran("ip rule del fwmark 255 lookup 100"));
    EXPECT_TRUE(b.ran("ip route del 203.0.113.7/32 via 192.168.150.1 dev eth7"));
    EXPECT_FALSE(b.ran("ip route del 0.0.0.0/1 dev pelbux0"));
    EXPECT_FALSE(b.ran("ip addr del 198.18.0.1/30 dev pelbux0"));
    kill_and_reap(*b.parts.xray_child);
}

// Failures after the new core started: it is killed, the routes go by name, and an adapter that
// never came back has its leftovers removed, unless the session was stopped meanwhile.
TEST(Rebuild, FailuresAfterTheStartCleanUp) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped during the wait" : "adapter never came");
        RebuildBench b;
        // The stop must land inside the wait for the adapter: it comes once the new core runs,
        // and the wait is long enough that a busy machine cannot let it end first.
        b.env.adapter_wait = {stopped ? 200 : 20, std::chrono::milliseconds(10)};
        std::thread stopper;
        if (stopped) {
            stopper = std::thread([&] {
                for (int i = 0; i < 10000 && !b.new_core_running(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                b.parts.keep_running->store(false);
            });
        }
        auto r = b.rebuild();
        if (stopper.joinable()) stopper.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::AdapterDown);
        EXPECT_EQ(r.error().message, "адаптер pelbux0 не пересоздался за 10 с после перезапуска ядра");
        EXPECT_FALSE(b.new_core_running());
        EXPECT_FALSE(b.parts.route_state->state.has_value());
        const bool leftovers =
            b.logged("[desktop] Адаптер не поднялся — убираю его остатки перед следующей попыткой");
        EXPECT_EQ(leftovers, !stopped);
        // The session goes on (a later heal retries): its fail-closed routes still drop what
        // would leave in the clear; a stopped one leaves them to teardown.
        EXPECT_FALSE(b.runner.ran_prefix("ip route del blackhole"));
        // The old state's undo removes the address once; the removal by name and the leftover
        // clean-up once more each.
        const auto addr_dels = std::count(b.runner.calls.begin(), b.runner.calls.end(),
                                          std::string("ip addr del 198.18.0.1/30 dev pelbux0"));
        EXPECT_EQ(addr_dels, stopped ? 1 : 3);
    }
}

// On a loaded machine each look at the device can be slow: the wait for the new core's adapter
// still ends at its time limit, not after its number of looks (400 looks of 60 ms would be 24 s).
TEST(Rebuild, TheAdapterWaitEndsAtItsTimeLimitHoweverSlowTheLooks) {
    struct SlowLinks final : CommandRunner {
        explicit SlowLinks(FakeRunner& r) : inner(r) {}
        Result<std::string, CommandFailure> run(const Command& c) override {
            if (c.program == "ip" && c.args.size() >= 2 && c.args[0] == "link" && c.args[1] == "show")
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return inner.run(c);
        }
        FakeRunner& inner;
    };
    RebuildBench b;  // the old device stays, with its old index: never the new core's
    SlowLinks slow(b.runner);
    b.env.runner = &slow;
    b.env.adapter_wait = {400, std::chrono::milliseconds(10), std::chrono::milliseconds(300)};
    auto r = b.rebuild();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::AdapterDown);
    EXPECT_EQ(r.error().message, "адаптер pelbux0 не пересоздался за 10 с после перезапуска ядра");
    // Told without a clock: each ask takes at least 50 ms, so a wait that ends at its 300 ms
    // makes at most seven however loaded the machine (a slower one makes fewer); one that ran
    // its 400 looks would have asked on the first and every tenth, 41 times.
    const auto asks = std::count(b.runner.calls.begin(), b.runner.calls.end(), std::string("ip link show pelbux0"));
    EXPECT_LE(asks, 7);
}

TEST(Rebuild, ACoreThatExitsDuringTheWaitIsACoreFailure) {
    RebuildBench b;
    b.core("sleep 0.5; exit 0");
    b.env.adapter_wait = {400, std::chrono::milliseconds(10)};
    auto r = b.rebuild();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::CoreFailed);
    EXPECT_EQ(r.error().message, "ядро Xray завершилось, не пересоздав адаптер pelbux0");
    EXPECT_FALSE(b.parts.route_state->state.has_value());
}

// Past the early-exit watch the core is judged by what its readers read, as an immediate exit
// is: the core's failure to open its TUN is the driver's, and its leftovers are cleared.
TEST(Rebuild, ACoreThatFailsItsDeviceDuringTheWaitIsATunDriverFailure) {
    RebuildBench b;
    b.core("echo 'Xray 26.3.27 (Xray, Penetrates Everything.) Custom (go1.26 linux/amd64)'; sleep 0.5; "
           "echo 'Failed to start: main: failed to create server > no such device'; exit 23");
    b.env.adapter_wait = {400, std::chrono::milliseconds(10)};
    auto r = b.rebuild();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TunDriver);
    EXPECT_EQ(r.error().message, "ядро Xray завершилось, не пересоздав адаптер pelbux0");
    EXPECT_TRUE(b.logged("[desktop] Адаптер не поднялся — убираю его остатки перед следующей попыткой"));
}

TEST(Rebuild, AnUnwritableConfigurationLeavesTheCoreStoppedAndTheRoutesRemoved) {
    RebuildBench b;
    b.config->config_path = b.dir.file("blocker", "not a directory") + "/pelbux-xray-tun.json";
    auto r = b.rebuild();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::FilesDamaged);
    EXPECT_FALSE(b.old_core_alive());
    EXPECT_FALSE(b.parts.route_state->state.has_value());
}

TEST(Rebuild, InterfaceIndexText) {
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"7\n", 7u}, {" +12 ", 12u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
        {"", std::nullopt}, {"-1", std::nullopt}, {"7a", std::nullopt}, {"+", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_ifindex(text), want) << text;
    EXPECT_EQ(tun_ifindex("pelbux-none", "/nonexistent"), std::nullopt);
}

}  // namespace
}  // namespace pelbux::session
