#include "commands/desktop_tun/session/xray_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fake_runner.hpp"
#include "recording_log.hpp"
#include "support/temp_dir.hpp"

namespace pelbux::session {
namespace {

using testing::RecordingLog;
using testing::TechLogCapture;
using pelbux::test::TempDir;

TEST(FindXrayProgram, PlacesAndNamesInOrder) {
    TempDir t;
    const std::string res = t.path() + "/res", exe = t.path() + "/exe", build = t.path() + "/build";
    auto found = [&] { return find_xray_program_in(res, exe, build); };

    TechLogCapture tech;
    auto none = found();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::FilesDamaged);
    EXPECT_EQ(none.error().message,
              "бинарь Xray не найден, искали: xray-x86_64-unknown-linux-gnu, xray");
    EXPECT_EQ(tech.lines().size(), 1u);

    t.file("exe/xray", "");
    EXPECT_EQ(found()->path, exe + "/xray");
    EXPECT_EQ(found()->dir, exe);
    t.file("exe/xray-x86_64-unknown-linux-gnu", "");
    EXPECT_EQ(found()->path, exe + "/xray-x86_64-unknown-linux-gnu");
    // A dangling link does not exist; the next place is tried.
    std::filesystem::create_directories(res + "/bin");
    std::filesystem::create_symlink(t.path() + "/gone", res + "/bin/xray");
    EXPECT_EQ(found()->path, exe + "/xray-x86_64-unknown-linux-gnu");
    t.file("res/bin/xray-target", "");
    std::filesystem::remove(res + "/bin/xray");
    std::filesystem::create_symlink(res + "/bin/xray-target", res + "/bin/xray");
    EXPECT_EQ(found()->path, res + "/bin/xray");
    EXPECT_EQ(found()->dir, res + "/bin");
    // The build tree's stand-in goes before both: a core placed beside the test binaries (as
    // `dev.sh run` does) or in an installation never stands in for it.
    t.file("build/bin/xray", "");
    EXPECT_EQ(found()->path, build + "/bin/xray");
    EXPECT_EQ(found()->dir, build + "/bin");
    // Places that cannot be named are skipped; without a build place the product's order holds.
    EXPECT_EQ(find_xray_program_in("", "", build)->path, build + "/bin/xray");
    EXPECT_EQ(find_xray_program_in(res, exe, "")->path, res + "/bin/xray");
    EXPECT_EQ(find_xray_program_in("", exe, "")->path, exe + "/xray-x86_64-unknown-linux-gnu");
}

// A stand-in core written as a shell script.
std::string core_script(const TempDir& t, const std::string& body) {
    return t.file("core/xray", "#!/bin/sh\n" + body + "\n", 0755);
}

TEST(StartXray, RunsWithArgumentsDirectoryAndEnvironmentThenReads) {
    TempDir t;
    std::string prog = core_script(
        t,
        "printf '%s|' \"$@\" > args.txt; pwd > cwd.txt; echo \"$XRAY_LOCATION_ASSET\" > env.txt\n"
        "echo '2026/03/27 10:00:00.000001 [Info] [1] proxy/vless/outbound: tunneling request to tcp:a:443 via 203.0.113.5:443'\n"
        "echo '2026/03/27 10:00:00.000002 [Info] [2] transport/internet/tls: x509: certificate is valid for b, not node.example' >&2\n"
        "echo '2026/03/27 10:00:00.000003 [Info] proxy/tun: pelbux0 up'\n"
        "exec sleep 30");
    auto log = std::make_shared<RecordingLog>();
    auto counters = new_xray_counters();
    set_dial_target(*counters, "node.example", "", "");
    const std::string assets = t.path() + "/core";
    auto started = start_xray(prog, assets, "/tmp/pelbux-xray-tun.json", log, counters, 4);
    ASSERT_TRUE(started) << started.error().message;
    XrayChildCell cell;
    cell.child = std::move(started).value();
    EXPECT_EQ(log->app().at(0), "[desktop] Xray запущен: " + prog);
    ASSERT_TRUE(log->wait_xray_count(3));
    EXPECT_FALSE(xray_exited(cell));
    EXPECT_EQ(t.read("core/args.txt"), "run|-c|/tmp/pelbux-xray-tun.json|");
    EXPECT_EQ(t.read("core/cwd.txt"), assets + "\n");
    EXPECT_EQ(t.read("core/env.txt"), assets + "\n");
    EXPECT_EQ(counters->attempts, 1u);
    EXPECT_EQ(counters->x509_node_mismatches, 1u);
    EXPECT_EQ(counters->tun_up_generation, 4u);

    kill_and_reap(cell);
    EXPECT_TRUE(xray_exited(cell));
    EXPECT_TRUE(log->wait_app("[desktop] XRAY: поток вывода закрыт (процесс завершился)"));
}

TEST(StartXray, ImmediateExitIsClassifiedFromItsOutput) {
    struct Case {
        const char* body;
        ErrorKind kind;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {"echo 'starting'; echo 'listen tcp 127.0.0.1:15490: bind: address already in use' >&2; "
         "exit 1",
         ErrorKind::PortBusy, "1",
         "starting\nlisten tcp 127.0.0.1:15490: bind: address already in use"},
        // The core's own form: its version line, then the cause, both on standard output;
        // 23 for a refused configuration, 255 for an inbound that cannot listen.
        {"echo 'Xray 26.7.28 linux/amd64'; echo 'Failed to start: bad config'; exit 23",
         ErrorKind::CoreFailed, "23", "Xray 26.7.28 linux/amd64\nFailed to start: bad config"},
        {"echo 'Xray 26.7.28 linux/amd64'; echo 'Failed to start: app/proxyman/inbound: failed "
         "to listen TCP on 15490 > listen tcp 127.0.0.1:15490: bind: address already in use'; "
         "exit 255",
         ErrorKind::PortBusy, "255",
         "Xray 26.7.28 linux/amd64\nFailed to start: app/proxyman/inbound: failed to listen TCP "
         "on 15490 > listen tcp 127.0.0.1:15490: bind: address already in use"},
        // A pipe that is not valid UTF-8 contributes nothing.
        {"printf 'bad \\377\\n'; echo ' permission denied ' >&2; exit 2", ErrorKind::Permission,
         "2", "permission denied"},
        {"kill -9 $$", ErrorKind::CoreFailed, "unknown", ""},
    };
    for (const auto& c : cases) {
        TempDir t;
        TechLogCapture tech;
        std::string prog = core_script(t, c.body);
        auto log = std::make_shared<RecordingLog>();
        auto r = start_xray(prog, t.path() + "/core", "/x/cfg.json", log, new_xray_counters(), 1);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().kind, c.kind) << c.body;
        EXPECT_EQ(r.error().message, std::string("ядро Xray завершилось сразу (код ") + c.code +
                                         "): " + c.text + " | bin " + prog + " | assets " +
                                         t.path() + "/core | config /x/cfg.json");
        EXPECT_EQ(log->app(),
                  std::vector<std::string>{std::string("[desktop] Xray завершился сразу (код ") +
                                           c.code + "): " + c.text});
        EXPECT_EQ(tech.lines(), std::vector<std::string>{r.error().message});
    }
}

// The core opens geoip.dat from its asset directory for a "geoip:" rule; without the file it
// refuses the start, and its own words are what the user's error carries.
TEST(StartXray, ACoreWithoutItsGeoipFileRefusesInItsOwnWords) {
    TempDir t;
    std::filesystem::create_directories(t.path() + "/core");
    std::filesystem::create_symlink(PELBUX_STANDIN_PROGRAM, t.path() + "/core/xray");
    const std::string config = t.file(
        "cfg.json",
        R"({"outbounds":[{"tag":"direct","protocol":"freedom"}],"routing":{"rules":[)"
        R"({"type":"field","ip":["geoip:private"],"outboundTag":"direct"}]}})");
    TechLogCapture tech;
    auto log = std::make_shared<RecordingLog>();
    ::unsetenv("XRAY_STANDIN_SCRIPT");
    // A loaded machine (or a sanitizer build) can keep the refusing stand-in past the early-exit
    // watch; then it must still end by itself with 23, and the start is tried again.
    auto r = start_xray(t.path() + "/core/xray", t.path() + "/core", config, log,
                        new_xray_counters(), 1);
    for (int late = 0; r && late < 5; ++late) {
        std::unique_ptr<process::Child> child = std::move(r).value();
        std::optional<process::ExitStatus> ended;
        for (int i = 0; i < 400 && !ended; ++i) {
            if (auto st = child->try_wait(); st && *st) ended = **st;
            else std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (!ended) child->kill(SIGKILL);
        ASSERT_TRUE(ended && ended->code == 23) << "the stand-in did not refuse the start";
        r = start_xray(t.path() + "/core/xray", t.path() + "/core", config, log,
                       new_xray_counters(), 1);
    }
    if (r) GTEST_SKIP() << "the refusing core never ended within the early-exit watch here";
    EXPECT_EQ(r.error().kind, ErrorKind::CoreFailed);
    const std::string& m = r.error().message;
    EXPECT_EQ(m.rfind("ядро Xray завершилось сразу (код 23): Xray ", 0), 0u) << m;
    EXPECT_NE(m.find("Failed to start: "), std::string::npos) << m;
    EXPECT_NE(m.find(t.path() + "/core/geoip.dat: no such file or directory"), std::string::npos)
        << m;
}

TEST(StartXray, ACoreThatCannotStartIsFilesDamaged) {
    TempDir t;
    std::string prog = t.file("core/xray", "not a program", 0644);
    auto r = start_xray(prog, t.path() + "/core", "/x/cfg.json", nullptr, new_xray_counters(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::FilesDamaged);
    EXPECT_EQ(r.error().message.rfind("ядро Xray не запустилось (" + prog + "): ", 0), 0u);
}

TEST(StartXray, AWatchedExitAfterTheWindowIsNotAnEarlyExit) {
    TempDir t;
    // The core ends only once the test lets it, after start_xray has returned: the order of
    // events, not the machine's speed, decides the case.
    std::string prog = core_script(
        t, "i=0; while [ ! -e release ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n"
           "echo late; exit 5");
    auto log = std::make_shared<RecordingLog>();
    auto started_at = std::chrono::steady_clock::now();
    auto r = start_xray(prog, t.path() + "/core", "/x/cfg.json", log, new_xray_counters(), 1);
    auto took = std::chrono::steady_clock::now() - started_at;
    ASSERT_TRUE(r);
    EXPECT_GE(took, std::chrono::milliseconds(250));  // the whole watch was waited for
    XrayChildCell cell;
    cell.child = std::move(r).value();
    EXPECT_FALSE(xray_exited(cell));  // returned while the core still ran
    t.file("core/release", "");
    EXPECT_TRUE(log->wait_app("[desktop] XRAY: поток вывода закрыт (процесс завершился)"));
    cell.child->wait();
    EXPECT_TRUE(xray_exited(cell));
    EXPECT_EQ(log->xray(), std::vector<std::string>{"[desktop] XRAY: late"});
}

TEST(StartXray, TheCoresStartedLine) {
    const std::pair<const char*, bool> cases[] = {
        {"2026/12/16 23:03:36.213553 [Warning] core: Xray 26.3.27 started", true},
        {"2026/12/16 23:03:36.213553 [Warning] core: Xray 0.0.0-standin started\r", true},
        {"2026/12/16 23:03:36.213553 [Warning] core: Xray 26.3.27 started twice", false},
        {"2026/12/16 23:03:36.213553 [Warning] core: Xray started", false},
        {"2026/12/16 23:03:36.213553 [Warning] core: Xray a b started", false},
        {"2026/12/16 23:03:36.2 [Info] [7] app/dns: core: Xray x started.example", false},
        {"Xray 26.3.27 (Xray, Penetrates Everything.) started", false},
        {"", false},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(core_started_line(line), want) << line;
}

// The core's own word that it started ends the watch: a core that ends soon after it is no
// refused configuration, and what it printed during the watch still reaches the readers.
TEST(StartXray, TheStartedLineEndsTheWatchAndItsLinesReachTheReaders) {
    TempDir t;
    std::string prog = core_script(
        t,
        "echo '2026/12/16 23:03:36.206602 [Info] infra/conf/serial: Reading config: x'\n"
        "echo '2026/12/16 23:03:36.213447 [Info] proxy/tun: pelbux0 up'\n"
        "echo '2026/12/16 23:03:36.213553 [Warning] core: Xray 26.3.27 started'\n"
        "sleep 0.1; echo '2026/12/16 23:03:36.400000 [Info] after the watch'; exit 3");
    auto log = std::make_shared<RecordingLog>();
    auto counters = new_xray_counters();
    auto r = start_xray(prog, t.path() + "/core", "/x/cfg.json", log, counters, 2);
    ASSERT_TRUE(r) << r.error().message;
    XrayChildCell cell;
    cell.child = std::move(r).value();
    EXPECT_TRUE(log->wait_app("[desktop] XRAY: поток вывода закрыт (процесс завершился)"));
    cell.child->wait();
    EXPECT_EQ(log->xray(),
              (std::vector<std::string>{
                  "[desktop] XRAY: 2026/12/16 23:03:36.206602 [Info] infra/conf/serial: Reading "
                  "config: x",
                  "[desktop] XRAY: 2026/12/16 23:03:36.213447 [Info] proxy/tun: pelbux0 up",
                  "[desktop] XRAY: 2026/12/16 23:03:36.213553 [Warning] core: Xray 26.3.27 started",
                  "[desktop] XRAY: 2026/12/16 23:03:36.400000 [Info] after the watch"}));
    EXPECT_EQ(counters->tun_up_generation, 2u);
}

// A core reaped by someone else is no longer there to ask: its process descriptor tells that it
// ended, so the supervisor sees the exit (and heals) instead of a core that looks alive for ever.
TEST(XrayChild, ACoreReapedElsewhereCountsAsExited) {
    XrayChildCell cell;
    auto child = process::Child::spawn({.argv = {"sleep", "30"}, .capture_output = false});
    ASSERT_TRUE(child);
    cell.child = std::move(child).value();
    const pid_t pid = cell.child->pid();
    EXPECT_FALSE(xray_exited(cell));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(xray_exited(cell));
    // Ended: no signal goes out under its old number any more.
    EXPECT_FALSE(cell.child->kill(SIGKILL));
}

// Signals go through the process descriptor and reach the child itself.
TEST(XrayChild, KillReachesTheRunningCore) {
    XrayChildCell cell;
    cell.child = std::move(process::Child::spawn({.argv = {"sleep", "30"}, .capture_output = false})).value();
    kill_and_reap(cell);
    auto st = cell.child->try_wait();
    ASSERT_TRUE(st && st->has_value());
    EXPECT_EQ((*st)->signal, SIGKILL);
    EXPECT_TRUE(xray_exited(cell));
}

}  // namespace
}  // namespace pelbux::session
