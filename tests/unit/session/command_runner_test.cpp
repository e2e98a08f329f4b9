/*
 * Checks how external commands are run and how their failures become errors with a kind.
 * classify_error_text looks for known phrases in the output; command_failure_error uses that
 * first, then a failed start, then the program's name and arguments, and writes one technical log
 * line. The runner tests start real programs, mostly through sh, while the batch tests use a
 * canned runner, so no route on the machine is changed. Running and logging are separate steps:
 * run_command returns the raw failure, and run_command_logged also converts and records it.
 */
#include "commands/desktop_tun/session/command_runner.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "fake_runner.hpp"

namespace pelbux::session {
namespace {

using testing::TechLogCapture;

// Matching ignores case, for Cyrillic as well as Latin letters. The tables are tried in a fixed
// order, so a text with phrases from two of them gets the kind of the earlier one: permission
// before port, port before network. A text without a known phrase gives no kind, which leaves the
// decision to the caller.
TEST(ClassifyErrorText, PhraseTablesInOrder) {
    struct Case {
        const char* text;
        std::optional<ErrorKind> kind;
    };
    const Case cases[] = {
        {"RTNETLINK answers: Operation not permitted", ErrorKind::Permission},
        {"ОТКАЗАНО В ДОСТУПЕ", ErrorKind::Permission},  // Cyrillic capitals lower-cased
        {"listen tcp 127.0.0.1:15490: bind: Address already in use", ErrorKind::PortBusy},
        {"Порт УЖЕ ЗАНЯТ", ErrorKind::PortBusy},
        {"failed to create TUN device", ErrorKind::TunDriver},
        {"open /dev/net/tun: No such device or address", ErrorKind::TunDriver},
        {"connect: Network is unreachable", ErrorKind::Network},
        {"dial: no route to host", ErrorKind::Network},
        // Both a permission and a network phrase: the earlier table wins.
        {"permission denied; network is unreachable", ErrorKind::Permission},
        {"address already in use, no route to host", ErrorKind::PortBusy},
        {"RTNETLINK answers: File exists", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_error_text(c.text), c.kind) << c.text;
    }
}

// A TUN the core cannot open. main/run.go prints
//   fmt.Println("Failed to start:", err)
// after its version line; err is the bare errno text of the device's open (/dev/net/tun), its
// TUNSETIFF ioctl or the netlink set-up (proxy/tun/tun_linux.go), behind the start error of the
// core that ran it: "main: failed to create server > " (the device is opened while the
// configuration becomes a server; seen from the core built from its module) or
// "app/proxyman/inbound: failed to start proxy > " (a core that opens it at the inbound's start).
TEST(ClassifyErrorText, TheCoresTunFailures) {
    // The version lines are put in front of each case, so the start error has to be found on a
    // later line and not just at the beginning of the text.
    const std::string version = "Xray 26.3.27 (Xray, Penetrates Everything.) Custom (go1.26 linux/amd64)\n"
                                "A unified platform for anti-censorship.\n";
    // The same errno text means different things depending on its place. "invalid argument" right
    // after "failed to create server > " points to the TUN device, but with "app/router: failed to
    // build balancer > " in between it yields no kind. "operation not permitted" stays a
    // Permission error even directly after the start error.
    const std::pair<const char*, std::optional<ErrorKind>> cases[] = {
        {"Failed to start: main: failed to create server > no such file or directory", ErrorKind::TunDriver},
        {"Failed to start: main: failed to create server > no such device", ErrorKind::TunDriver},
        {"Failed to start: main: failed to create server > device or resource busy", ErrorKind::TunDriver},
        {"Failed to start: main: failed to create server > invalid argument", ErrorKind::TunDriver},
        {"Failed to start: main: failed to create server > Link not found", ErrorKind::TunDriver},
        {"Failed to start: main: failed to create server > operation not permitted", ErrorKind::Permission},
        {"Failed to start: app/proxyman/inbound: failed to start proxy > no such file or directory",
         ErrorKind::TunDriver},
        {"Failed to start: app/proxyman/inbound: failed to start proxy > no such device", ErrorKind::TunDriver},
        {"Failed to start: app/proxyman/inbound: failed to start proxy > device or resource busy",
         ErrorKind::TunDriver},
        {"Failed to start: app/proxyman/inbound: failed to start proxy > invalid argument", ErrorKind::TunDriver},
        {"Failed to start: app/proxyman/inbound: failed to start proxy > Link not found", ErrorKind::TunDriver},
        {"Failed to start: app/proxyman/inbound: failed to start proxy > operation not permitted",
         ErrorKind::Permission},
        // A file the configuration names is no device: the errno comes deeper in the chain.
        {"Failed to start: main: failed to load config files: [/tmp/x.json] > infra/conf: failed to "
         "load geoip: private > common/platform/filesystem: failed to open file: /x/geoip.dat > open "
         "/x/geoip.dat: no such file or directory",
         std::nullopt},
        {"Failed to start: main: failed to create server > app/router: failed to build balancer > invalid "
         "argument",
         std::nullopt},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(classify_error_text(version + text), kind) << text;
}

// Builds the failure of a program that did start: spawn_error stays unset, and the status has a
// value unless the test resets it.
CommandFailure failed_run(std::string program, std::string args, std::string out, std::string err,
                          std::string status = "exit status 2") {
    CommandFailure f;
    f.program = std::move(program);
    f.args = std::move(args);
    f.stdout_text = std::move(out);
    f.stderr_text = std::move(err);
    f.status = std::move(status);
    return f;
}

TEST(CommandFailureError, KindFromOutputThenSpawnThenProgramName) {
    struct Case {
        CommandFailure failure;
        ErrorKind kind;
    };
    // Same program as in the Routes cases, but it never started. The kind is then ConnectFailed,
    // so a failed start is judged before the program's name.
    CommandFailure spawn_ip;
    spawn_ip.program = "ip";
    spawn_ip.args = "route show default";
    spawn_ip.spawn_error = "No such file or directory";
    const Case cases[] = {
        {failed_run("ip", "route add 1.2.3.4/32", "", "RTNETLINK answers: File exists"),
         ErrorKind::Routes},
        {failed_run("ip", "route add x", "", "RTNETLINK answers: Operation not permitted"),
         ErrorKind::Permission},
        {failed_run("/usr/sbin/ip", "link show pelbux0", "", "Device does not exist"),
         ErrorKind::Routes},
        {failed_run("id", "-u", "", "boom"), ErrorKind::Permission},
        {failed_run("resolvectl", "dns pelbux0", "", "Failed"), ErrorKind::Routes},
        {failed_run("C:\\Tools\\ROUTE.exe", "", "", ""), ErrorKind::Routes},
        // The ".exe" cut is case-sensitive and happens before lower-casing.
        {failed_run("C:\\Windows\\NETSH.EXE", "interface show interfaces", "", ""),
         ErrorKind::ConnectFailed},
        {failed_run("netsh", "interface show interfaces", "", ""), ErrorKind::AdapterDown},
        {failed_run("netsh", "interface ip set", "", ""), ErrorKind::Routes},
        {failed_run("schtasks", "/create", "", ""), ErrorKind::AutostartRights},
        {failed_run("pwsh", "pnputil /enum", "", ""), ErrorKind::TunDriver},
        {failed_run("powershell", "Get-NetAdapter", "", ""), ErrorKind::AdapterDown},
        {failed_run("powershell", "Get-NetAdapter; Get-NetRoute", "", ""), ErrorKind::Routes},
        {failed_run("powershell", "Write-Host", "", ""), ErrorKind::ConnectFailed},
        {failed_run("/opt/x/xray", "api bo", "", "rpc error"), ErrorKind::ConnectFailed},
        {failed_run("/opt/x/xray", "api bo", "no route to host", ""), ErrorKind::Network},
        {spawn_ip, ErrorKind::ConnectFailed},
    };
    for (const auto& c : cases) {
        DesktopError e = command_failure_error(c.failure);
        EXPECT_EQ(e.kind, c.kind) << c.failure.program << " " << c.failure.args;
        // The conversion sets the kind and the message but leaves the text for the user empty.
        EXPECT_FALSE(e.user_text.has_value());
    }
}

TEST(CommandFailureError, MessagesAndOneTechnicalLineEach) {
    // The capture has to exist before the first conversion, since command_failure_error logs as it
    // runs.
    TechLogCapture tech;
    DesktopError run =
        command_failure_error(failed_run("ip", "route add 203.0.113.5/32 via 10.0.0.1 dev eth0", "",
                                         "RTNETLINK answers: File exists"));
    // An empty standard output keeps its label in the message, so the layout is the same for each
    // failed run.
    EXPECT_EQ(
        run.message,
        "команда завершилась с ошибкой (exit status 2): ip route add 203.0.113.5/32 via 10.0.0.1 "
        "dev eth0 | stdout:  | stderr: RTNETLINK answers: File exists");

    CommandFailure spawn;
    spawn.program = "pelbux-nope";
    spawn.spawn_error = "No such file or directory";
    DesktopError e = command_failure_error(spawn);
    // No arguments: both blanks around the empty argument text stay.
    EXPECT_EQ(e.message, "команда не запустилась: pelbux-nope  — No such file or directory");

    CommandFailure no_status = failed_run("ip", "x", "", "", "");
    // An absent status is different from an empty one: it is shown as "(нет кода)", which means
    // that there is no code.
    no_status.status.reset();
    EXPECT_NE(command_failure_error(no_status).message.find("(нет кода)"), std::string::npos);

    // Three conversions, three lines; the one made inside the EXPECT_NE above counts as well. The
    // logged line is the error's message, word for word.
    ASSERT_EQ(tech.lines().size(), 3u);
    EXPECT_EQ(tech.lines()[0], run.message);
    EXPECT_EQ(tech.lines()[1], e.message);
}

TEST(SystemCommandRunner, TrimsOutputAndRecordsFailures) {
    TechLogCapture tech;
    SystemCommandRunner runner;
    // Output of nothing but white space is trimmed to an empty string, and that is a success, not
    // a missing value.
    auto blank = run_command(runner, {"sh", {"-c", "printf '  \\n\\t \\n'"}});
    ASSERT_TRUE(blank);
    EXPECT_EQ(*blank, "");

    // Standard error of a successful run is dropped: "noise" does not appear in the result.
    auto ok = run_command(runner, {"sh", {"-c", "printf ' 0\\n'; echo noise >&2"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "0");

    // The shell's printf turns \377 into the single byte 0xFF, which is not valid UTF-8. It comes
    // back as U+FFFD, the three bytes EF BF BD, so the text can go into messages. Both streams are
    // trimmed, and both are kept when the program fails.
    auto failed = run_command(
        runner, {"sh", {"-c", "echo ' out '; printf 'bad \\377 bytes\\n' >&2; exit 2"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().program, "sh");
    // The arguments are joined with single blanks and without quoting, so this text is for reading
    // and cannot be split back into the original arguments.
    EXPECT_EQ(failed.error().args, "-c echo ' out '; printf 'bad \\377 bytes\\n' >&2; exit 2");
    EXPECT_EQ(failed.error().stdout_text, "out");
    EXPECT_EQ(failed.error().stderr_text, "bad \xEF\xBF\xBD bytes");  // replaced, trimmed
    EXPECT_EQ(failed.error().status, "exit status 2");
    EXPECT_FALSE(failed.error().spawn_error);

    // $$ is the shell's own process id, so the shell ends by a signal and has no exit code. The
    // status then names the signal.
    auto killed = run_command(runner, {"sh", {"-c", "kill -9 $$"}});
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().status, "killed by signal 9 (SIGKILL)");

    // A program that never started has a spawn_error and no status; one that ran has a status and
    // no spawn_error. The conversion relies on this to tell the two apart.
    auto missing = run_command(runner, {"pelbux-no-such-program", {"a", "b"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().spawn_error);
    EXPECT_FALSE(missing.error().status);
    EXPECT_EQ(missing.error().program, "pelbux-no-such-program");

    EXPECT_TRUE(tech.lines().empty());  // run_command itself logs nothing
    // This variant reports a failed program as a plain missing value and, like run_command, logs
    // nothing.
    EXPECT_FALSE(run_command_stdout(runner, {"false", {}}));
    EXPECT_TRUE(tech.lines().empty());

    // The one call in this test that writes to the log; a program that cannot be started gets the
    // kind ConnectFailed and exactly one line.
    auto logged = run_command_logged(runner, {"pelbux-no-such-program", {}});
    ASSERT_FALSE(logged);
    EXPECT_EQ(logged.error().kind, ErrorKind::ConnectFailed);
    // rfind with position 0 can match at the start alone, so this is a test for the prefix.
    EXPECT_EQ(logged.error().message.rfind("команда не запустилась: ", 0), 0u);
    EXPECT_EQ(tech.lines().size(), 1u);
}

// Standard input is in place before the program starts, also past a pipe's default size, so
// neither side can wait for the other.
TEST(SystemCommandRunner, HandsTheInputToTheProgram) {
    SystemCommandRunner runner;
    // Each line is 47 bytes, so the loop stops after 4256 lines at 200032 bytes, well above the
    // 65536 bytes a Linux pipe holds by default.
    std::string big;
    while (big.size() < 200000) big += "route add 10.0.0.1/32 via 192.168.1.1 dev eth0\n";
    // wc reads its input to the end, so an equal count shows that no part of the large input was
    // lost.
    auto r = runner.run({"wc", {"-c"}, std::nullopt, big});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::to_string(big.size()));
    auto none = runner.run({"wc", {"-c"}});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "0");  // without an input: the null device
}

// One canned answer of `ip -force -batch -`, as ip writes it.
struct CannedRunner final : CommandRunner {
    // Starts as a success with empty output; a test assigns a failure to change what the next run
    // returns.
    Result<std::string, CommandFailure> answer = std::string();
    // Stays unset until run is called with an input, so it also shows whether the batch was
    // started at all.
    std::optional<std::string> input;
    Result<std::string, CommandFailure> run(const Command& c) override {
        input = c.input;
        return answer;
    }
};

TEST(RunIpBatch, EachFailedLineGetsTheFailureOfItsOwnCommand) {
    // Each inner vector is one ip command without the program's name. The second and the fourth
    // are the ones that fail in the canned answer.
    const std::vector<std::vector<std::string>> cmds = {
        {"route", "add", "10.0.0.1/32", "via", "192.168.1.1", "dev", "eth0"},
        {"route", "add", "10.0.0.2/32", "via", "192.168.1.1", "dev", "eth0"},
        {"route", "add", "10.0.0.3/32", "via", "192.168.1.1", "dev", "eth0"},
        {"route", "add", "10.0.0.4/32", "via", "10.9.9.9", "dev", "eth0"},
    };
    CannedRunner runner;
    CommandFailure whole;
    whole.program = "ip";
    whole.args = "-force -batch -";
    // ip numbers the batch lines from 1, so "-:2" belongs to r[1] and "-:4" to r[3]. The error
    // text stands before the marker of its line: "File exists" goes with the second command and
    // the Nexthop error with the fourth.
    whole.stderr_text = "RTNETLINK answers: File exists\nCommand failed -:2\nError: Nexthop has invalid gateway.\n"
                        "Command failed -:4";
    whole.status = "exit status 1";
    runner.answer = unexpected(whole);
    auto r = run_ip_batch(runner, cmds);
    // One command per line with its words joined by blanks, and the last line ends with a newline
    // too.
    EXPECT_EQ(runner.input, std::optional<std::string>(
                                "route add 10.0.0.1/32 via 192.168.1.1 dev eth0\nroute add 10.0.0.2/32 via "
                                "192.168.1.1 dev eth0\nroute add 10.0.0.3/32 via 192.168.1.1 dev eth0\nroute "
                                "add 10.0.0.4/32 via 10.9.9.9 dev eth0\n"));
    ASSERT_EQ(r.size(), 4u);
    // An empty entry means that the command succeeded. With -force, ip goes on after a failed
    // line, so the third command can succeed after the second has failed.
    EXPECT_FALSE(r[0]);
    EXPECT_FALSE(r[2]);
    ASSERT_TRUE(r[1]);
    ASSERT_TRUE(r[3]);
    TechLogCapture tech;
    // The texts of the commands run one by one.
    EXPECT_EQ(command_failure_error(*r[1]).message,
              "команда завершилась с ошибкой (exit status 2): ip route add 10.0.0.2/32 via 192.168.1.1 dev "
              "eth0 | stdout:  | stderr: RTNETLINK answers: File exists");
    EXPECT_EQ(command_failure_error(*r[3]).message,
              "команда завершилась с ошибкой (exit status 2): ip route add 10.0.0.4/32 via 10.9.9.9 dev eth0 "
              "| stdout:  | stderr: Error: Nexthop has invalid gateway.");
    // The Nexthop text contains no known phrase, so the kind comes from the program's name, ip.
    EXPECT_EQ(command_failure_error(*r[3]).kind, ErrorKind::Routes);

    // No account of the lines (ip killed, or it did not start): every line carries that failure.
    whole.stderr_text = "";
    whole.status = "killed by signal 9 (SIGKILL)";
    runner.answer = unexpected(whole);
    r = run_ip_batch(runner, cmds);
    // Without markers there is no telling which lines took effect, so none may pass as done.
    for (const auto& f : r) {
        ASSERT_TRUE(f);
        EXPECT_EQ(f->status, whole.status);
    }
    // The status is that of the whole batch, but the arguments are still those of the entry's own
    // command.
    EXPECT_EQ(r[0]->args, "route add 10.0.0.1/32 via 192.168.1.1 dev eth0");
    // A batch that succeeds gives no failure for any of its lines.
    runner.answer = std::string();
    r = run_ip_batch(runner, cmds);
    EXPECT_TRUE(std::none_of(r.begin(), r.end(), [](const auto& f) { return f.has_value(); }));
    // The earlier runs left their input here; it must be cleared, or the check below could not
    // tell that no new run took place.
    runner.input.reset();
    EXPECT_TRUE(run_ip_batch(runner, {}).empty());
    EXPECT_FALSE(runner.input);  // nothing to run, nothing run
}

}  // namespace
}  // namespace pelbux::session
