#include "commands/desktop_tun/session/xray_process.hpp"

#include <signal.h>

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

    t.file("build/bin/xray", "");
    EXPECT_EQ(found()->path, build + "/bin/xray");
    EXPECT_EQ(found()->dir, build + "/bin");
    t.file("exe/xray", "");
    EXPECT_EQ(found()->path, exe + "/xray");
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
    // Places that cannot be named are skipped.
    EXPECT_EQ(find_xray_program_in("", "", build)->path, build + "/bin/xray");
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
        "echo 'tunneling request to tcp:a:443'\n"
        "echo 'x509: certificate is valid for b, not node.example' >&2\n"
        "echo '[Info] proxy/tun: pelbux0 up'\n"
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
        {"echo 'Failed to start: bad config' >&2; exit 23", ErrorKind::CoreFailed, "23",
         "Failed to start: bad config"},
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

}  // namespace
}  // namespace pelbux::session
