#include "commands/desktop_tun/connect/connect_routine.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <gtest/gtest.h>

#include "commands/desktop_tun/connect/connect_ladder.hpp"
#include "commands/desktop_tun/ladder/diagnostics_snapshot.hpp"
#include "commands/desktop_tun/session/teardown.hpp"
#include "commands/desktop_tun/config/summary.hpp"
#include "commands/desktop_tun/config/xray_config.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "pelbux/settings.hpp"
#include "core_leftovers.hpp"
#include "fake_runner.hpp"
#include "recording_log.hpp"
#include "support/temp_dir.hpp"

namespace pelbux::session {
namespace {

using testing::FakeRunner;
using testing::RecordingLog;
using testing::TechLogCapture;
using pelbux::test::TempDir;
using Lines = std::vector<std::string>;

constexpr const char* kPassword = "0123456789abcdef";

// A machine with a default route, root, no IPv6 route, a TUN device that appears at once and a
// core that runs until killed.
struct Bench {
    TempDir dir;
    FakeRunner runner;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    Lines stages;
    ConnectEnv env;
    ConnectRequest req;
    std::vector<ladder::FreezeWatcherInputs> watchers;
    std::vector<bool> watcher_had_sender;

    Bench() {
        runner.ok("id -u", "0");
        runner.ok("ip route show default", "default via 192.168.150.1 dev eth7 proto static");
        runner.ok("ip -4 -o addr show eth7",
                  "2: eth7    inet 192.168.150.2/24 brd 192.168.150.255 scope global eth7");
        core("echo $$ > pid.txt; exec sleep 30");
        env.runner = &runner;
        env.dns = DnsFiles{dir.file("resolv.conf", "nameserver 192.0.2.53\n"), ""};
        env.resolve = [](const std::string&, uint16_t) {
            return Result<std::vector<ResolvedAddress>, std::string>(
                std::vector<ResolvedAddress>{{true, {203, 0, 113, 7}}});
        };
        env.probe_password = kPassword;
        env.exe_dir = dir.path() + "/exe";
        env.core_build_dir = "";
        env.run_dir = dir.path();
        env.emit_stage = [this](const nlohmann::json& p) { stages.push_back(p.dump()); };
        env.tun_wait = {4, std::chrono::milliseconds(10)};
        env.wall_ms = [] { return int64_t{1'700'000'000'000}; };
        env.preflight = [](const std::vector<config::PreflightNode>&) {
            return ladder::PreflightResults{};
        };
        env.race = [](const config::ProbeCredentials&, const std::vector<size_t>&) {
            return std::vector<ladder::RaceResult>{};
        };
        // The routine alone: the watcher and the supervisor have their own tests.
        // Its sending end is dropped at once, so the start-rung choice does not wait.
        env.start_freeze_watcher = [this](ladder::FreezeWatcherInputs in) {
            watcher_had_sender.push_back(in.sender.has_value());
            in.sender.reset();
            watchers.push_back(std::move(in));
        };
        env.supervise = false;
        req.server_host = "node.example";
        req.server_domain = "node.example";
        req.vless_uuid = "00000000-0000-4000-8000-000000000000";
        req.xray_port = 443;
    }
    void core(const std::string& body) { dir.file("exe/xray", "#!/bin/sh\n" + body + "\n", 0755); }
    Result<TunnelSession, DesktopError> connect() { return bring_up_full_tunnel(req, log, env); }
    std::string config_path() const { return dir.path() + "/pelbux-xray-tun.json"; }
    bool ran(const std::string& line) const { return runner.ran(line); }
    bool logged(const std::string& line) {
        auto app = log->app();
        return std::find(app.begin(), app.end(), line) != app.end();
    }
    bool ran_prefix(const std::string& prefix) const { return runner.ran_prefix(prefix); }
};

TEST(ConnectRoutine, BringsUpTheSessionWithItsRecordsStagesAndLines) {
    Bench b;
    b.core("printf '%s|' \"$@\" > \"$XRAY_LOCATION_ASSET/args.txt\"; pwd > cwd.txt; exec sleep 30");
    auto up = b.connect();
    ASSERT_TRUE(up) << up.error().message;
    TunnelSession s = std::move(up).value();

    EXPECT_EQ(b.stages, (Lines{R"({"stage":"scanning"})", R"({"stage":"starting"})",
                               R"({"stage":"routes"})", R"({"stage":"probing"})",
                               R"({"done":0,"stage":"racing","total":1})",
                               R"({"done":0,"stage":"racing","total":1})"}));
    const auto app = b.log->app();
    ASSERT_GE(app.size(), 6u);
    EXPECT_EQ(app.front(), "[desktop] Подготовка полного туннеля");
    for (const char* line : {"[desktop] Сервер node.example:443 -> 203.0.113.7",
                             "[desktop] Используется интерфейс pelbux0",
                             "[desktop] Основной интерфейс: eth7 (192.168.150.2)",
                             "[desktop] Full-tunnel активирован через pelbux0"}) {
        EXPECT_TRUE(b.logged(line)) << line;
    }
    EXPECT_TRUE(b.logged("[desktop] Конфиг Xray записан: " + b.config_path()));
    EXPECT_TRUE(b.logged("[desktop] Xray bin: " + b.env.exe_dir + "/xray"));

    // The file holds credentials: owner only, and it is the configuration the core was given.
    struct stat st {};
    ASSERT_EQ(::stat(b.config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto doc = json_read::parse(b.dir.read("pelbux-xray-tun.json"));
    ASSERT_TRUE(doc && doc->is_object());
    EXPECT_NE(doc->dump().find(kPassword), std::string::npos);
    for (int i = 0; i < 100 && !std::filesystem::exists(b.dir.path() + "/exe/cwd.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(b.dir.read("exe/args.txt"), "run|-c|" + b.config_path() + "|");
    EXPECT_EQ(b.dir.read("exe/cwd.txt"), b.env.exe_dir + "\n");

    const SessionConfig& c = *s.session_config;
    EXPECT_EQ(c.tun_name, "pelbux0");
    EXPECT_EQ(c.sockets.api, b.dir.path() + "/core/api.sock");
    EXPECT_EQ(c.sockets.probe, b.dir.path() + "/core/probe.sock");
    EXPECT_EQ(c.probe.user, "probe");
    EXPECT_EQ(c.probe.password, kPassword);
    EXPECT_EQ(c.probe.socket, c.sockets.probe);
    EXPECT_EQ(c.xray_bin, b.env.exe_dir + "/xray");
    EXPECT_EQ(c.xray_assets, b.env.exe_dir);
    EXPECT_EQ(c.config_path, b.config_path());
    EXPECT_EQ(c.server_ipv4, (Ipv4{203, 0, 113, 7}));
    ASSERT_FALSE(c.bypass_ipv4.empty());
    EXPECT_EQ(c.bypass_ipv4.front(), (Ipv4{203, 0, 113, 7}));
    EXPECT_EQ(c.ladder, (config::Ladder{{0, 0}}));
    EXPECT_FALSE(c.connect_config.has_value());
    EXPECT_FALSE(c.phone.has_value());
    EXPECT_EQ(c.current_path->get(), "узел 203.0.113.7:443");
    EXPECT_FALSE(c.tls_profile->get().off);
    EXPECT_FALSE(c.tls_profile->get().fingerprint.empty());
    EXPECT_TRUE(s.keep_running->load());
    EXPECT_FALSE(s.rebuild_running());
    EXPECT_TRUE(s.core_running());

    // Installed: the host route of the server through the uplink, the policy rule and DNS.
    EXPECT_TRUE(b.ran("ip route add 203.0.113.7/32 via 192.168.150.1 dev eth7"));
    EXPECT_TRUE(b.ran("ip rule add fwmark 255 lookup 100 prio 100"));
    EXPECT_TRUE(b.ran("resolvectl domain pelbux0 ~."));

    TeardownContext ctx;
    ctx.runner = &b.runner;
    ctx.dns = b.env.dns;
    teardown_full_tunnel(s, ctx);
    EXPECT_FALSE(s.core_running());
    EXPECT_FALSE(std::filesystem::exists(b.config_path()));
}

TEST(ConnectRoutine, AConfigurationThatDoesNotParseCountsAsEmpty) {
    Bench b;
    b.req.connect_config = "{not json";
    auto up = b.connect();
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(up->session_config->connect_config, b.req.connect_config);
    EXPECT_EQ(up->session_config->ladder, (config::Ladder{{0, 0}}));
    kill_and_reap(*up->xray_child);
}

// An expression the core would not compile stays out of the written file, so the core still
// starts, and the connect names it once in the technical log.
TEST(ConnectRoutine, ARuleTheCoreWouldRefuseIsNamedOnceAndLeftOut) {
    Bench b;
    b.req.connect_config =
        R"j({"bypassDomains":["regexp:a(?=b)","ok.example"],"proxyDomains":["regexp:a(?=b)"]})j";
    TechLogCapture tech;
    auto up = b.connect();
    ASSERT_TRUE(up) << up.error().message;
    std::vector<std::string> named;
    for (const auto& l : tech.lines()) {
        if (l.find("regexp:a(?=b)") != std::string::npos) named.push_back(l);
    }
    ASSERT_EQ(named.size(), 1u) << ::testing::PrintToString(tech.lines());
    EXPECT_EQ(named[0].rfind("правило домена regexp:a(?=b) не передано ядру", 0), 0u) << named[0];
    std::ifstream f(b.config_path());
    const std::string written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written.find("(?=b)"), std::string::npos);
    EXPECT_NE(written.find("domain:ok.example"), std::string::npos);
    kill_and_reap(*up->xray_child);
}

// A transport in the clear is named once in the technical log and never written as a rung.
TEST(ConnectRoutine, ATransportInTheClearIsLeftOutOfTheLadder) {
    Bench b;
    b.req.connect_config = R"({"mainServer":{"host":"m","transports":[)"
                           R"({"kind":"p","port":80,"security":"none"},{"kind":"vision","port":443,"security":"tls"}]}})";
    TechLogCapture tech;
    auto up = b.connect();
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(up->session_config->ladder, (config::Ladder{{0, 1}}));
    size_t named = 0;
    for (const auto& l : tech.lines()) named += l.rfind("транспорт узла m:80 TCP не взят в лестницу", 0) == 0;
    EXPECT_EQ(named, 1u) << ::testing::PrintToString(tech.lines());
    auto doc = json_read::parse(b.dir.read("pelbux-xray-tun.json"));
    ASSERT_TRUE(doc);
    for (const auto& o : (*doc)["outbounds"]) {
        if (o.value("protocol", "") == "vless") {
            EXPECT_EQ(o["streamSettings"]["security"], "tls") << o.dump();
        }
    }
    kill_and_reap(*up->xray_child);
}

TEST(ConnectRoutine, WithoutAnUplinkItStillConnects) {
    Bench b;
    b.runner.fail("ip -4 -o addr show eth7", "Device \"eth7\" does not exist.");
    auto up = b.connect();
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_TRUE(b.logged("[desktop] Не удалось определить основной интерфейс"));
    EXPECT_EQ(b.dir.read("pelbux-xray-tun.json").find("\"sendThrough\""), std::string::npos);
    kill_and_reap(*up->xray_child);
}

// Refusals before anything starts: the answer, the log line and that nothing was installed.
TEST(ConnectRoutine, RefusalsBeforeTheCoreStarts) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        ErrorKind kind;
        std::string user_text;
    };
    const std::vector<Case> cases = {
        {"not root", [](Bench& b) { b.runner.ok("id -u", "1000"); }, ErrorKind::Permission, ""},
        {"uid 00 is not root", [](Bench& b) { b.runner.ok("id -u", "00"); }, ErrorKind::Permission,
         ""},
        // A program that does not start is no verdict on the rights.
        {"id does not run", [](Bench& b) { b.runner.missing("id -u"); }, ErrorKind::ConnectFailed,
         ""},
        {"IPv6 default route",
         [](Bench& b) { b.runner.ok("ip -6 route show default", "default via fe80::1 dev eth7"); },
         ErrorKind::FullTunnelUnsupported,
         "Включён системный IPv6 — с ним полный туннель работать не будет. Отключите IPv6 и "
         "попробуйте снова."},
        {"unresolvable server",
         [](Bench& b) {
             b.env.resolve = [](const std::string&, uint16_t) {
                 return Result<std::vector<ResolvedAddress>, std::string>(
                     unexpected(std::string("Name or service not known")));
             };
         },
         ErrorKind::Network, ""},
        // A control character, NUL among them, would cut the name short for the resolver while
        // the log shows all of it: the server counts as unresolvable, whatever the resolver says.
        {"NUL in the host", [](Bench& b) { b.req.server_host = std::string("a\0b", 3); },
         ErrorKind::Network, ""},
        {"line break in the host", [](Bench& b) { b.req.server_host = "node.example\n[fake] x"; },
         ErrorKind::Network, ""},
        {"tab in the domain", [](Bench& b) { b.req.server_domain = "node.example\t"; },
         ErrorKind::Network, ""},
        {"control character in the id", [](Bench& b) { b.req.vless_uuid += '\x7f'; },
         ErrorKind::Network, ""},
        {"no core program", [](Bench& b) { std::filesystem::remove(b.env.exe_dir + "/xray"); },
         ErrorKind::FilesDamaged, ""},
        // Nothing but VLESS in the clear: no rung is left to connect over.
        {"every transport in the clear",
         [](Bench& b) {
             b.req.connect_config = R"({"mainServer":{"host":"m","transports":[)"
                                    R"({"kind":"p","port":80,"security":"none"},{"kind":"q","port":81,"security":""}]}})";
         },
         ErrorKind::ConnectFailed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        c.arrange(b);
        TechLogCapture tech;
        auto up = b.connect();
        ASSERT_FALSE(up);
        EXPECT_EQ(up.error().kind, c.kind);
        EXPECT_EQ(std::string(user_message(up.error())),
                  c.user_text.empty() ? std::string(default_user_text(c.kind)) : c.user_text);
        EXPECT_TRUE(b.logged("[desktop] Ошибка: " + std::string(user_message(up.error()))));
        EXPECT_FALSE(b.ran_prefix("ip addr add"));
        EXPECT_FALSE(b.ran_prefix("ip route add"));
        EXPECT_FALSE(b.ran_prefix("ip link show"));
        EXPECT_FALSE(tech.lines().empty());  // the technical message went to the log
    }
}

// A core that cannot listen on its socket fails the connect at its first start, in its own words:
// no second start on other sockets, nothing set up after it.
TEST(ConnectRoutine, ACoreThatRefusesItsStartIsReportedByItsWords) {
    Bench b;
    b.core(
        "echo x >> starts; echo 'Xray 26.7.28 linux/amd64'; echo 'Failed to start: "
        "app/proxyman/inbound: failed to listen Unix Domain Socket on /run/pelbux/core/api.sock > "
        "listen unix /run/pelbux/core/api.sock: bind: address already in use'; exit 255");
    auto up = b.connect();
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().kind, ErrorKind::PortBusy);
    EXPECT_EQ(b.dir.read("exe/starts"), "x\n");
    EXPECT_TRUE(b.logged("[desktop] Ошибка запуска Xray: " +
                         std::string(default_user_text(ErrorKind::PortBusy))));
    EXPECT_EQ(b.stages.back(), R"({"stage":"starting"})");
    EXPECT_FALSE(b.ran_prefix("ip addr add"));
    // Only a failed device wait or route set-up removes the file.
    EXPECT_TRUE(std::filesystem::exists(b.config_path()));
}

// The core listens on two sockets in a root-only directory below the run directory and nowhere
// else; what a killed core left there is gone before the new one starts.
TEST(ConnectRoutine, TheCoreListensOnlyOnItsSocketsWhichAreClearedBeforeItStarts) {
    Bench b;
    const std::string dir = testing::leave_killed_core_sockets(b.dir);
    b.core("ls -A " + dir + " > leftovers; exec sleep 30");
    auto up = b.connect();
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(b.dir.read("exe/leftovers"), "");
    const auto doc = json_read::parse(*pelbux::files::read_file(b.config_path()), 64);
    ASSERT_TRUE(doc);
    std::vector<std::string> listens;
    for (const auto& in : (*doc)["inbounds"]) {
        EXPECT_FALSE(in.contains("port") && in["tag"] != "tun-in") << in.dump();
        if (in.contains("listen")) listens.push_back(in["tag"].get<std::string>() + " " + in["listen"].get<std::string>());
    }
    EXPECT_EQ(listens, (std::vector<std::string>{"api-in " + dir + "/api.sock,0600",
                                                 "probe-in " + dir + "/probe.sock,0600"}));
    kill_and_reap(*up->xray_child);
}

// A socket directory that another user could reach stops the connect before the core starts.
TEST(ConnectRoutine, ASocketDirectoryOpenToOthersFailsTheStart) {
    Bench b;
    const std::string dir = b.dir.path() + "/core";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    b.core("echo x >> starts; exec sleep 30");
    auto up = b.connect();
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().kind, ErrorKind::FilesDamaged);
    EXPECT_TRUE(up.error().message.starts_with("каталог сокетов ядра " + dir + ": ")) << up.error().message;
    EXPECT_FALSE(std::filesystem::exists(b.dir.path() + "/exe/starts"));
    EXPECT_TRUE(b.logged("[desktop] Ошибка запуска Xray: " +
                         std::string(default_user_text(ErrorKind::FilesDamaged))));
}

// A failed device wait or route set-up removes what was made, the core and the file; the
// adapter's own failures also clear the leftovers.
TEST(ConnectRoutine, FailureAfterTheCoreStartedCleansUp) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        ErrorKind kind;
        bool leftovers;
        std::string core_body = "echo $$ > pid.txt; exec sleep 30";
    };
    const std::vector<Case> cases = {
        {"device never appears", [](Bench& b) { b.runner.fail("ip link show pelbux0", "x", 1); },
         ErrorKind::AdapterDown, true},
        {"policy rule refused",
         [](Bench& b) { b.runner.fail("ip rule add", "RTNETLINK answers: File exists", 2); },
         ErrorKind::Routes, false},
        {"resolvectl verb fails",
         [](Bench& b) { b.runner.fail("resolvectl domain", "Failed to set domain", 1); },
         ErrorKind::Routes, false},
        {"core dies before the device",
         [](Bench& b) {
             b.runner.fail("ip link show pelbux0", "x", 1);
             b.env.tun_wait = {100, std::chrono::milliseconds(20)};
         },
         ErrorKind::CoreFailed, false, "echo $$ > pid.txt; sleep 0.4; exit 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        // The core makes its two sockets and their lock files as the real one does.
        const std::string sockets = b.dir.path() + "/core";
        b.core("for n in api.sock api.sock.lock probe.sock probe.sock.lock; do : > " + sockets +
               "/$n; done; " + c.core_body);
        c.arrange(b);
        auto up = b.connect();
        ASSERT_FALSE(up);
        EXPECT_EQ(up.error().kind, c.kind) << up.error().message;
        EXPECT_TRUE(b.logged("[desktop] Ошибка настройки маршрутов: " +
                             std::string(user_message(up.error()))));
        EXPECT_TRUE(b.ran("ip rule del fwmark 255 lookup 100"));
        EXPECT_TRUE(b.ran("ip addr del 198.18.0.1/30 dev pelbux0"));
        EXPECT_FALSE(std::filesystem::exists(b.config_path()));
        const bool adapter_line = b.logged(
            "[desktop] Адаптер не поднялся — убираю его остатки, чтобы следующая попытка "
            "началась с чистого места");
        EXPECT_EQ(adapter_line, c.leftovers);
        // The server's host route goes only where the set-up had added it (it failed past its
        // host routes); before the set-up ran, a route to that address is not the engine's.
        EXPECT_EQ(b.ran("ip route del 203.0.113.7/32 via 192.168.150.1 dev eth7"), c.kind == ErrorKind::Routes);
        // The core is gone and reaped: its id names no process of ours.
        const std::string pid_text = b.dir.read("exe/pid.txt");
        ASSERT_FALSE(pid_text.empty());
        EXPECT_NE(::kill(std::stoi(pid_text), 0), 0);
        // The dead core's sockets and lock files go with it: the core had made them.
        EXPECT_TRUE(std::filesystem::exists(sockets));
        EXPECT_TRUE(std::filesystem::is_empty(sockets));
    }
}

// The table that re-randomises the tunnel's source ports is a help, not a condition: without nft
// or with nft refusing it the session still comes up, with one line saying what is missing and
// the cause in the technical log.
TEST(ConnectRoutine, APortTableThatCannotBeAddedDoesNotStopTheConnect) {
    const std::string warning =
        "[desktop] ВНИМАНИЕ: правило случайных портов для туннеля не добавлено (нужен nftables) — "
        "новые соединения на повторном порту могут не открываться";
    struct Case {
        const char* name;
        void (*arrange)(testing::FakeRunner&);
        const char* cause;  // in the technical line; empty when the table went in
    };
    for (const auto& [name, arrange, cause] :
         {Case{"added", [](testing::FakeRunner&) {}, ""},
          Case{"nft absent", [](testing::FakeRunner& r) { r.missing("nft -f -"); },
               "nft не запустился: No such file or directory"},
          Case{"nft refuses",
               [](testing::FakeRunner& r) {
                   r.fail("nft -f -", "Error: Could not process rule: No such file or directory", 1);
               },
               "nft завершился с ошибкой (exit status 1): Error: Could not process rule"}}) {
        SCOPED_TRACE(name);
        Bench b;
        b.core("exec sleep 30");
        arrange(b.runner);
        TechLogCapture tech;
        auto up = b.connect();
        ASSERT_TRUE(up) << up.error().message;
        const auto app = b.log->app();
        EXPECT_EQ(std::count(app.begin(), app.end(), warning), *cause ? 1 : 0);
        bool named = false;
        for (const auto& l : tech.lines())
            named = named || (l.starts_with("таблица nft pelbux_ports не добавлена: ") &&
                              l.find(cause) != std::string::npos);
        EXPECT_EQ(named, *cause != 0);
        // One nft call, the script on its standard input: the device by name, the TUN's own
        // address, TCP only.
        std::vector<std::string> adds;
        for (size_t i = 0; i < b.runner.calls.size(); ++i)
            if (b.runner.calls[i] == "nft -f -") adds.push_back(b.runner.inputs[i]);
        ASSERT_EQ(adds.size(), 1u);
        EXPECT_NE(adds[0].find("oifname \"pelbux0\" ip saddr 198.18.0.1 meta l4proto tcp snat to "
                               "198.18.0.1 fully-random"),
                  std::string::npos)
            << adds[0];
        TunnelSession s = std::move(up).value();
        TeardownContext ctx;
        ctx.runner = &b.runner;
        ctx.dns = b.env.dns;
        teardown_full_tunnel(s, ctx);
    }
}

// A connect cancelled between its steps goes no further and takes down what it had made: before
// the core starts nothing runs and the configuration goes; with the device up the routes, the
// resolver file, the core and its sockets go too, as a teardown takes them.
TEST(ConnectRoutine, ACancelledConnectStopsAtItsNextStepAndUndoesWhatItMade) {
    struct Case {
        const char* at;    // the stage during which the cancel comes
        bool started;      // whether the core had started by then
        const char* last;  // the last stage sent: the step under way finishes, no further one
    };
    for (const auto& [at, started, last] : {Case{"starting", false, R"({"stage":"starting"})"},
                                            Case{"routes", true, R"({"stage":"routes"})"},
                                            Case{"probing", true, R"({"done":0,"stage":"racing","total":1})"}}) {
        SCOPED_TRACE(at);
        Bench b;
        const std::string sockets = b.dir.path() + "/core";
        b.core("echo $$ > pid.txt; for n in api.sock api.sock.lock probe.sock probe.sock.lock; do : > " +
               sockets + "/$n; done; exec sleep 30");
        auto cancelled = std::make_shared<bool>(false);
        b.env.emit_stage = [&b, cancelled, at = at](const nlohmann::json& p) {
            b.stages.push_back(p.dump());
            if (p.value("stage", "") == at) *cancelled = true;
        };
        b.env.cancelled = [cancelled]() -> std::optional<std::string> {
            if (*cancelled) return "пришёл запрос на отключение";
            return std::nullopt;
        };
        auto up = b.connect();
        ASSERT_FALSE(up);
        EXPECT_EQ(user_message(up.error()), kConnectCancelledText);
        EXPECT_EQ(up.error().message, "подключение отменено: пришёл запрос на отключение");
        EXPECT_FALSE(std::filesystem::exists(b.config_path()));
        EXPECT_EQ(std::filesystem::exists(b.dir.path() + "/exe/pid.txt"), started);
        EXPECT_EQ(b.ran("ip rule del fwmark 255 lookup 100"), started);
        // The NAT table is added once the device is up and goes with the rest.
        EXPECT_EQ(b.ran("nft -f -"), std::string(at) == "probing");
        EXPECT_EQ(b.ran("nft delete table ip pelbux_ports"), started);
        if (started) {
            EXPECT_NE(::kill(std::stoi(b.dir.read("exe/pid.txt")), 0), 0);
            EXPECT_TRUE(std::filesystem::is_empty(sockets));
            EXPECT_EQ(b.dir.read("resolv.conf"), "nameserver 192.0.2.53\n");
        }
        EXPECT_EQ(b.stages.back(), last);
    }
}

// Three direct rungs on three ports: the scan finds the first unreachable, so the ladder starts
// with the working ones; the race then finds the start rung silent and the balancers move to the
// rung that answered.
TEST(ConnectRoutine, ScanOrdersTheLadderAndTheRaceMovesTheBalancersToItsWinner) {
    Bench b;
    const config::TableResolver names({{"m.test", 0xCB007109u}});
    b.env.config_resolver = &names;
    b.req.connect_config = R"({"mainServer":{"host":"m.test","serverName":"ms","transports":[)"
                           R"({"kind":"vision","port":443},{"kind":"vision","port":8443},)"
                           R"({"kind":"vision","port":2053}]}})";
    std::vector<config::PreflightNode> scanned;
    b.env.preflight = [&](const std::vector<config::PreflightNode>& nodes) {
        scanned = nodes;
        return ladder::PreflightResults{
            {"m.test:443@ms", ladder::ProbeVerdict::of(ladder::VerdictCode::Reset)},
            {"m.test:8443@ms", ladder::ProbeVerdict::ok(100)},
            {"m.test:2053@ms", ladder::ProbeVerdict::ok(300)}};
    };
    std::vector<size_t> raced;
    std::string race_user;
    b.env.race = [&](const config::ProbeCredentials& creds, const std::vector<size_t>& list) {
        raced = list;
        race_user = creds.user + ":" + creds.socket;
        return std::vector<ladder::RaceResult>{
            {0, true, ladder::ProbeFailure::Refused, 0},
            {1, false, ladder::ProbeFailure::Timeout, 80}};
    };
    auto up = b.connect();
    ASSERT_TRUE(up) << up.error().message;
    TunnelSession s = std::move(up).value();

    ASSERT_EQ(scanned.size(), 3u);
    EXPECT_EQ(scanned[0].endpoint_key(), "m.test:443@ms");
    EXPECT_EQ(s.session_config->ladder, (config::Ladder{{0, 1}, {0, 2}, {0, 0}}));
    const auto app = b.log->app();
    const auto line_starting = [&](const std::string& head) {
        for (const auto& l : app)
            if (l.rfind(head, 0) == 0) return l;
        return std::string();
    };
    const std::string preflight =
        line_starting("[desktop] Предполётная проверка узлов: живых 2, недоступных 1 из 3 за ");
    EXPECT_TRUE(preflight.ends_with(" мс — начинаю с работающего варианта")) << preflight;
    EXPECT_TRUE(b.logged("[desktop] Карта ступеней: 2 живых, 1 сброс"));
    EXPECT_TRUE(b.logged(
        "[desktop] Гонка первого подключения: победила ступень 0/3 по времени хендшейка "
        "(проигравшая закрыта)"));

    EXPECT_EQ(raced, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(race_user, "probe:" + b.dir.path() + "/core/probe.sock");
    const auto stages = b.stages;
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages[stages.size() - 2], R"({"done":0,"stage":"racing","total":2})");
    EXPECT_EQ(stages.back(), R"({"done":1,"stage":"racing","total":2})");
    EXPECT_TRUE(b.logged("[desktop] Гонка живого пути: 0: отказ, 1: 80 мс"));
    const std::string xray = b.env.exe_dir + "/xray";
    EXPECT_TRUE(b.ran(xray + " api bo --server=unix://" + b.dir.path() + "/core/api.sock -t 2 -b bal-main rung-1"));
    EXPECT_TRUE(b.ran(xray + " api bo --server=unix://" + b.dir.path() + "/core/api.sock -t 2 -b bal-voice voice-rung-1"));
    const std::string switched = line_starting("[desktop] Стартовая ступень 0→1: ");
    EXPECT_TRUE(switched.ends_with(" мс")) << switched;

    // The winner is where new connections go: the dial ledger watches its entry (the server's
    // address, which the core's dial lines name) and the path text names its port.
    EXPECT_EQ(s.session_config->current_path->get(), "узел 203.0.113.7:2053");
    const DialTexts target = s.counters->copy_dial_texts();
    EXPECT_EQ(target.entry_host, "m.test");
    EXPECT_EQ(target.entry_address, "203.0.113.7");
    EXPECT_EQ(target.node_sni, "ms");

    // The race's verdicts stay in the map the supervisor takes over: a refusal counts as Timeout.
    ASSERT_TRUE(s.connect_ladder);
    EXPECT_EQ(s.connect_ladder->start_rung, 1u);
    EXPECT_EQ(config::rung_verdict(s.connect_ladder->rung_map, 0).code, ladder::VerdictCode::Timeout);
    EXPECT_EQ(config::rung_verdict(s.connect_ladder->rung_map, 1), ladder::ProbeVerdict::ok(80));

    TeardownContext ctx;
    ctx.runner = &b.runner;
    ctx.dns = b.env.dns;
    teardown_full_tunnel(s, ctx);
}

// A path that substitutes certificates at connect: the rungs on the extra port go first, the
// map is built again for the new order (its summary not logged again) and a fresh core gets the
// hint and the verdicts of the new rung numbers.
TEST(ConnectRoutine, SubstitutedCertificatesPutTheExtraPortRungsFirst) {
    Bench b;
    const config::TableResolver names({{"m.test", 0xCB007109u}});
    b.env.config_resolver = &names;
    b.req.connect_config = R"({"networkHint":{"rungOrder":[2,1,0]},"mainServer":{"host":"m.test",)"
                           R"("serverName":"ms","extraPorts":[8443],"transports":[)"
                           R"({"kind":"vision","port":443},{"kind":"vision","port":2053},)"
                           R"({"kind":"vision","port":8443}]}})";
    b.env.preflight = [](const std::vector<config::PreflightNode>&) {
        return ladder::PreflightResults{
            {"m.test:443@ms", ladder::ProbeVerdict::of(ladder::VerdictCode::Realcert)},
            {"m.test:2053@ms", ladder::ProbeVerdict::of(ladder::VerdictCode::Realcert)},
            {"m.test:8443@ms", ladder::ProbeVerdict::of(ladder::VerdictCode::HandshakeOnly)}};
    };
    auto up = b.connect();
    ASSERT_TRUE(up) << up.error().message;
    TunnelSession s = std::move(up).value();

    EXPECT_TRUE(b.logged(
        "[desktop] Путь подменяется — ступени на дополнительных портах идут в авангарде лестницы"));
    const auto app = b.log->app();
    EXPECT_EQ(std::count(app.begin(), app.end(),
                         "[desktop] Карта ступеней: 0 живых, 1 без данных, 2 подменяются"),
              1);
    const config::Ladder fronted{{0, 2}, {0, 0}, {0, 1}};
    EXPECT_EQ(s.session_config->ladder, fronted);
    ASSERT_TRUE(s.connect_ladder);
    const ConnectLadder& cl = *s.connect_ladder;
    EXPECT_EQ(cl.ladder, fronted);
    ASSERT_EQ(cl.rung_map.endpoint_keys.size(), 3u);
    EXPECT_EQ(cl.rung_map.endpoint_keys[0], (std::vector<std::string>{"m.test:8443@ms"}));
    EXPECT_EQ(config::rung_verdict(cl.rung_map, 0).code, ladder::VerdictCode::HandshakeOnly);
    ASSERT_EQ(cl.relay_groups.size(), 3u);
    // A fresh core: the substituted rungs are the new numbers 1 and 2 only, and the hint is back.
    std::vector<uint8_t> realcert;
    for (const auto& [rung, at] : cl.core.realcert_rungs) realcert.push_back(rung);
    EXPECT_EQ(realcert, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(cl.core.rung_order, (std::vector<uint8_t>{2, 1, 0}));
    ASSERT_EQ(cl.core.rungs.size(), 3u);
    EXPECT_EQ(cl.core.rungs.at(0).verdict, 1u);  // HandshakeOnly

    // No rung is Ok: the start is the fronted ladder's first rung.
    EXPECT_EQ(cl.start_rung, 0u);
    TeardownContext ctx;
    ctx.runner = &b.runner;
    ctx.dns = b.env.dns;
    teardown_full_tunnel(s, ctx);
}

// No rung answers the race: the routine stays on the map's start rung; a failed switch as well.
TEST(ConnectRoutine, ARaceWithoutWinnerOrAFailedSwitchKeepsTheStartRung) {
    for (const bool switch_fails : {false, true}) {
        Bench b;
        const config::TableResolver names({{"m.test", 0xCB007109u}});
        b.env.config_resolver = &names;
        b.req.connect_config = R"({"defaultDirect":true,"mainServer":{"host":"m.test",)"
                               R"("serverName":"ms","transports":[{"kind":"vision","port":443},)"
                               R"({"kind":"vision","port":8443}]}})";
        b.env.preflight = [](const std::vector<config::PreflightNode>&) {
            return ladder::PreflightResults{{"m.test:443@ms", ladder::ProbeVerdict::ok(100)},
                                            {"m.test:8443@ms", ladder::ProbeVerdict::ok(100)}};
        };
        b.env.race = [switch_fails](const config::ProbeCredentials&, const std::vector<size_t>&) {
            if (!switch_fails) return std::vector<ladder::RaceResult>{};
            return std::vector<ladder::RaceResult>{{1, false, ladder::ProbeFailure::Timeout, 5}};
        };
        const std::string xray = b.env.exe_dir + "/xray";
        b.runner.fail(xray + " api bo", "failed to perform balancer override: refused");
        auto up = b.connect();
        ASSERT_TRUE(up) << up.error().message;
        TunnelSession s = std::move(up).value();
        if (!switch_fails) {
            EXPECT_TRUE(b.logged("[desktop] Гонка живого пути: некого проверять"));
            EXPECT_TRUE(b.logged("[desktop] Гонка живого пути: ни одна ступень не ответила — "
                                 "работаю по карте, лестница разберётся"));
        } else {
            // defaultDirect: the voice balancer is never touched.
            EXPECT_TRUE(b.ran(xray + " api bo --server=unix://" + b.dir.path() + "/core/api.sock -t 2 -b bal-main rung-1"));
            EXPECT_FALSE(b.ran_prefix(xray + " api bo --server=unix://" + b.dir.path() + "/core/api.sock -t 2 -b bal-voice"));
            bool logged = false;
            for (const auto& l : b.log->app())
                logged |= l.rfind("[desktop] Ступень 1 выиграла гонку, но переключить не вышло (", 0) == 0 &&
                          l.ends_with(") — остаюсь на 0");
            EXPECT_TRUE(logged);
        }
        EXPECT_EQ(s.connect_ladder->start_rung, 0u);
        TeardownContext ctx;
        ctx.runner = &b.runner;
        ctx.dns = b.env.dns;
        teardown_full_tunnel(s, ctx);
    }
}

// Phone mode: the settings the routine loads, and a scripted SOCKS5 handshake of the phone.
struct PhoneBench : Bench {
    int handshakes = 0;
    PhoneBench(phone::PhoneProxy settings, Result<uint64_t, phone::PhoneProxyError> answer) {
        env.load_phone = [settings] { return settings; };
        env.phone_handshake = [this, answer](const ValidatedPhoneProxy&) {
            ++handshakes;
            return answer;
        };
    }
    bool logged_containing(const std::string& part) {
        for (const auto& l : log->app())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

const phone::PhoneProxy kPhone{true, " 192.168.43.1 ", 1080, "bob", "pw"};

TEST(ConnectRoutine, PhoneModeGoesThroughThePhoneAlone) {
    PhoneBench b(kPhone, uint64_t{12});
    // The node is not needed in phone mode: a name that does not resolve is only noted.
    b.env.resolve = [](const std::string&, uint16_t) {
        return Result<std::vector<ResolvedAddress>, std::string>(
            unexpected(std::string("Name or service not known")));
    };
    TechLogCapture tech;
    auto up = b.connect();
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(b.handshakes, 1);
    EXPECT_EQ(b.stages, (Lines{R"({"stage":"scanning"})", R"({"stage":"starting"})",
                               R"({"stage":"routes"})", R"({"stage":"probing"})"}));
    const auto app = b.log->app();
    ASSERT_GE(app.size(), 3u);
    EXPECT_EQ(app[0], "[desktop] Подготовка полного туннеля");
    EXPECT_EQ(app[1],
              "[desktop] Режим «через телефон»: весь трафик уходит в SOCKS5 192.168.43.1:1080 "
              "(вход по паролю: да), собственное vless-плечо не поднимается");
    EXPECT_EQ(app[2], "[desktop] Прокси на телефоне отвечает (12 мс)");
    EXPECT_TRUE(b.logged_containing("[desktop] Узел не понадобится: "));
    EXPECT_FALSE(b.logged_containing("[desktop] Сервер "));

    const SessionConfig& c = *up->session_config;
    ASSERT_TRUE(c.phone.has_value());
    EXPECT_EQ(c.phone->ipv4, (Ipv4{192, 168, 43, 1}));
    EXPECT_EQ(c.phone->username, "bob");
    EXPECT_EQ(c.server_ipv4, (Ipv4{0, 0, 0, 0}));
    EXPECT_EQ(c.ladder, (config::Ladder{{0, 0}}));
    EXPECT_EQ(c.current_path->get(), "через телефон 192.168.43.1:1080");
    // Only the phone stays outside the tunnel.
    EXPECT_EQ(c.bypass_ipv4, (std::vector<Ipv4>{{192, 168, 43, 1}}));
    EXPECT_TRUE(b.ran("ip route add 192.168.43.1/32 via 192.168.150.1 dev eth7"));
    for (const auto& line : config::phone_summary_lines(settings::kVersion, *c.phone))
        EXPECT_TRUE(b.logged(line)) << line;
    // The written configuration is the phone-mode one the builder makes.
    const std::string written = b.dir.read("pelbux-xray-tun.json");
    EXPECT_EQ(written, config::build_phone_xray_config(*c.phone, "pelbux0",
                                                       Uplink{"eth7", "192.168.150.2"},
                                                       c.sockets, {nullptr, kPassword}));
    // The password reaches neither log.
    for (const auto& l : app) EXPECT_EQ(l.find("\"pw\""), std::string::npos) << l;
    for (const auto& l : tech.lines()) EXPECT_EQ(l.find("pw"), std::string::npos) << l;
    kill_and_reap(*up->xray_child);
}

// Phone mode's one rung gets its map, summary, relay group and the core's first round like a
// scanned ladder: nothing was scanned, so it is one timeout, and the diagnostics show it.
TEST(ConnectRoutine, PhoneModeMapsItsOneRungAndFeedsTheCore) {
    PhoneBench b(kPhone, uint64_t{3});
    b.req.connect_config =
        R"({"networkHint":{"rungOrder":[0]},"mainServer":{"host":"203.0.113.7","serverName":"ms"},)"
        R"("relayServers":[{"host":"198.51.100.4","serverName":"rs"}]})";
    int scans = 0;
    b.env.preflight = [&scans](const std::vector<config::PreflightNode>&) {
        ++scans;
        return ladder::PreflightResults{};
    };
    auto up = b.connect();
    ASSERT_TRUE(up) << up.error().message;
    TunnelSession s = std::move(up).value();
    EXPECT_EQ(scans, 0);
    EXPECT_TRUE(b.watchers.empty());
    EXPECT_TRUE(b.logged("[desktop] Карта ступеней: 0 живых, 1 таймаут"));
    EXPECT_FALSE(b.logged_containing("Гонка"));

    ASSERT_TRUE(s.connect_ladder);
    const ConnectLadder& cl = *s.connect_ladder;
    EXPECT_EQ(cl.ladder, (config::Ladder{{0, 0}}));
    EXPECT_EQ(cl.start_rung, 0u);
    ASSERT_EQ(cl.rung_map.endpoint_keys.size(), 1u);
    EXPECT_FALSE(cl.rung_map.endpoint_keys[0].empty());
    // The rung (0, 0) goes through the first relay: its group is that relay's.
    EXPECT_EQ(cl.relay_groups, (config::RelayGroups{1}));
    EXPECT_EQ(cl.rung_map.endpoint_keys[0].size(), 2u);
    EXPECT_EQ(cl.core.rung_order, (std::vector<uint8_t>{0}));

    const ladder::DiagnosticsSnapshot snap = ladder::snapshot_core(cl.core, 1000);
    EXPECT_EQ(snap.scan_rounds, 1u);
    ASSERT_EQ(snap.rungs.size(), 1u);
    EXPECT_EQ(snap.rungs[0].rung, 0u);
    EXPECT_EQ(snap.rungs[0].verdict.code, ladder::VerdictCode::Timeout);
    kill_and_reap(*s.xray_child);
}

TEST(ConnectRoutine, APhoneThatDoesNotAnswerStopsTheConnectBeforeAnythingRuns) {
    const std::string why = "Телефон недоступен по адресу 192.168.43.1:1080 (Connection refused)";
    PhoneBench b(kPhone, unexpected(phone::PhoneProxyError{why}));
    TechLogCapture tech;
    auto up = b.connect();
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().kind, ErrorKind::Network);
    EXPECT_EQ(std::string(user_message(up.error())), why);
    EXPECT_EQ(up.error().message, "прокси на телефоне 192.168.43.1:1080 не отработал: " + why);
    EXPECT_TRUE(b.logged("[desktop] Ошибка: " + why));
    EXPECT_TRUE(b.runner.calls.empty()) << "not even the root check runs";
    EXPECT_FALSE(std::filesystem::exists(b.config_path()));
    ASSERT_FALSE(tech.lines().empty());
    EXPECT_EQ(tech.lines().back(), up.error().message);
}

TEST(ConnectRoutine, PhoneSettingsThatAreOffOrInvalidMakeAFullTunnel) {
    const std::vector<phone::PhoneProxy> records = {
        {false, "192.168.43.1", 1080, "", ""},
        {true, "", 1080, "", ""},  // a file holding only {"enabled": true}
        {true, "8.8.8.8", 1080, "", ""},
        {true, "192.168.43.1", 1080, "bob", ""},
    };
    for (const auto& r : records) {
        SCOPED_TRACE(r.host);
        PhoneBench b(r, uint64_t{1});
        auto up = b.connect();
        ASSERT_TRUE(up) << up.error().message;
        EXPECT_EQ(b.handshakes, 0);
        EXPECT_FALSE(up->session_config->phone.has_value());
        EXPECT_TRUE(b.logged("[desktop] Сервер node.example:443 -> 203.0.113.7"));
        EXPECT_FALSE(b.logged_containing("телефон"));
        EXPECT_EQ(up->session_config->current_path->get(), "узел 203.0.113.7:443");
        kill_and_reap(*up->xray_child);
    }
}

// The freeze watcher starts for a main-server host only, with the host trimmed, the name or the
// host as server name, and the server's own port when its low 16 bits are not 0.
TEST(ConnectRoutine, TheFreezeWatcherStartsForTheMainServerHost) {
    struct Case {
        const char* config;
        bool started;
        const char* host;
        const char* sni;
        uint16_t port;
    };
    const Case cases[] = {
        {R"({"mainServer":{"host":" 203.0.113.7 ","serverName":"ms","port":8443}})", true,
         "203.0.113.7", "ms", 8443},
        {R"({"mainServer":{"host":"203.0.113.7","serverName":"","port":65536}})", true,
         "203.0.113.7", "203.0.113.7", 443},
        {R"({"mainServer":{"host":"203.0.113.7","port":65537}})", true, "203.0.113.7",
         "203.0.113.7", 1},
        {R"({"mainServer":{"host":"203.0.113.7","port":-5}})", true, "203.0.113.7", "203.0.113.7",
         443},
        {R"({"mainServer":{"host":"   "}})", false, "", "", 0},
        {R"({"mainServer":{"host":7}})", false, "", "", 0},
        {R"({"mainServer":"203.0.113.7"})", false, "", "", 0},
        {"not json", false, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        Bench b;
        b.req.connect_config = c.config;
        auto up = b.connect();
        ASSERT_TRUE(up) << up.error().message;
        TunnelSession s = std::move(up).value();
        ASSERT_EQ(b.watchers.size(), c.started ? 1u : 0u);
        if (c.started) {
            const ladder::FreezeWatcherInputs& w = b.watchers.front();
            EXPECT_EQ(w.host, c.host);
            EXPECT_EQ(w.sni, c.sni);
            EXPECT_EQ(w.port, c.port);
            EXPECT_TRUE(b.watcher_had_sender.front());
            EXPECT_EQ(w.keep_running, s.keep_running);  // it stops with the session
        }
        TeardownContext ctx;
        ctx.runner = &b.runner;
        ctx.dns = b.env.dns;
        teardown_full_tunnel(s, ctx);
    }
}

// A failed connect stops its watcher through the flag it holds.
TEST(ConnectRoutine, AFailedConnectStopsItsFreezeWatcher) {
    Bench b;
    b.req.connect_config = R"({"mainServer":{"host":"203.0.113.7"}})";
    b.core("exit 3");
    ASSERT_FALSE(b.connect());
    ASSERT_EQ(b.watchers.size(), 1u);
    EXPECT_FALSE(b.watchers.front().keep_running->load());
}

// No thread for the supervisor once the routes are up: the connect is undone as a failed device
// wait is (routes and resolver from their saved state, the core, the file, the watcher's flag)
// and answers the connect-failed error.
TEST(ConnectRoutine, ASupervisorThatCannotStartUndoesTheConnect) {
    Bench b;
    b.env.supervise = true;
    b.req.connect_config = R"({"mainServer":{"host":"203.0.113.7"}})";
    b.env.start_supervisor = [](supervisor::SupervisorState) -> std::shared_ptr<SupervisorThread> {
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
    };
    TechLogCapture tech;
    auto up = b.connect();
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().kind, ErrorKind::ConnectFailed);
    EXPECT_TRUE(b.logged("[desktop] Ошибка: " + std::string(user_message(up.error()))));
    ASSERT_FALSE(tech.lines().empty());
    EXPECT_TRUE(tech.lines().back().starts_with("надзор за сессией не запустился: thread"))
        << tech.lines().back();
    // The routes, the rule and the resolver's domain that the set-up added are gone again.
    EXPECT_TRUE(b.ran("ip route add 203.0.113.7/32 via 192.168.150.1 dev eth7"));
    EXPECT_TRUE(b.ran("ip route del 203.0.113.7/32 via 192.168.150.1 dev eth7"));
    EXPECT_TRUE(b.ran("ip rule del fwmark 255 lookup 100"));
    EXPECT_TRUE(b.ran("resolvectl revert pelbux0"));
    EXPECT_TRUE(b.ran("nft -f -"));
    EXPECT_TRUE(b.ran("nft delete table ip pelbux_ports"));
    EXPECT_FALSE(std::filesystem::exists(b.config_path()));
    const std::string pid_text = b.dir.read("exe/pid.txt");
    ASSERT_FALSE(pid_text.empty());
    EXPECT_NE(::kill(std::stoi(pid_text), 0), 0);
    ASSERT_EQ(b.watchers.size(), 1u);
    EXPECT_FALSE(b.watchers.front().keep_running->load());
}

// What a rebuild needs stays with the session: the configuration inputs without the uplink and
// the selection, the counters, the start instant; and a supervised session's supervisor ends
// with its teardown.
TEST(ConnectRoutine, TheSessionKeepsWhatARebuildNeedsAndItsSupervisorEndsWithIt) {
    Bench b;
    b.env.supervise = true;
    const int64_t before = clock().boot_ms();
    // The engine of the session before asked for this connect a second ago; the user's session
    // began 30 s ago: the new core goes on counting it.
    ladder::note_session_carry({before - 1000, before - 30000});
    auto up = b.connect();
    ASSERT_TRUE(up) << up.error().message;
    TunnelSession s = std::move(up).value();
    const SessionConfig& c = *s.session_config;
    // Counted from the user's start to the new session's own time base, whatever the clock did
    // between.
    ASSERT_TRUE(s.connect_ladder && s.connect_ladder->core.carried_ms);
    EXPECT_EQ(*s.connect_ladder->core.carried_ms,
              static_cast<uint64_t>(s.session_start_boot_ms - (before - 30000)));
    EXPECT_EQ(c.inputs.vless_uuid, b.req.vless_uuid);
    EXPECT_EQ(c.inputs.server_ipv4, 0xCB007107u);
    EXPECT_EQ(c.inputs.tun_name, "pelbux0");
    EXPECT_EQ(c.inputs.sockets, c.sockets);
    EXPECT_EQ(c.inputs.ladder, c.ladder);
    EXPECT_FALSE(c.inputs.uplink.has_value());
    EXPECT_EQ(c.inputs.selection.rung, (config::Rung{}));
    ASSERT_TRUE(s.counters);
    EXPECT_EQ(s.counters->start_generation.load(), 1u);
    EXPECT_GE(s.session_start_boot_ms, before);
    EXPECT_LE(s.session_start_boot_ms, clock().boot_ms());
    ASSERT_TRUE(s.supervisor);

    TeardownContext ctx;
    ctx.runner = &b.runner;
    ctx.dns = b.env.dns;
    ctx.supervisor_wait_ms = 30000;
    teardown_full_tunnel(s, ctx);
    EXPECT_TRUE(s.supervisor->finish(0));
}

}  // namespace
}  // namespace pelbux::session
