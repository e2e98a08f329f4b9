#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

using namespace pelbux::process;

TEST(Process, RunCapturesBothStreamsAndStatus) {
    auto r = run({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status.code, 3);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    auto r = run({.argv = {"echo", "$(id)", ";", "rm -rf /"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "$(id) ; rm -rf /\n");
}

TEST(Process, MissingProgramIsASpawnError) {
    auto r = run({.argv = {"pelbux-no-such-program"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("No such file"), std::string::npos);
}

TEST(Process, LargeOutputOnBothPipesDoesNotDeadlock) {
    auto r = run({.argv = {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}},
                 std::chrono::seconds(10));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), 300000u);
    EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Process, ReapedChildNeverLooksAliveNorGetsSignals) {
    auto c = Child::spawn({.argv = {"sleep", "30"}, .capture_output = false});
    ASSERT_TRUE(c);
    auto& child = **c;
    auto early = child.try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(early->has_value());
    EXPECT_TRUE(child.kill(SIGKILL));
    auto st = child.wait();
    EXPECT_EQ(st.signal, SIGKILL);
    EXPECT_FALSE(child.kill(SIGKILL));
    auto later = child.try_wait();
    ASSERT_TRUE(later && later->has_value());
}

// Children start the same whichever way they are made: the common one shares memory until exec,
// one with a death signal is forked (the signal must be set in the child).
class SpawnPaths : public ::testing::TestWithParam<int> {
protected:
    SpawnOptions with(std::vector<std::string> argv) const {
        SpawnOptions o;
        o.argv = std::move(argv);
        o.death_signal = GetParam();
        return o;
    }
};

TEST_P(SpawnPaths, WorkingDirectoryAndItsFailure) {
    auto o = with({"pwd"});
    o.cwd = "/tmp";
    auto r = run(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "/tmp\n");
    o.cwd = "/pelbux-no-such-directory";
    auto bad = run(o);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("No such file"), std::string::npos) << bad.error();
}

TEST_P(SpawnPaths, ProgramThatCannotRunIsASpawnError) {
    // Found and marked executable, but not a program the kernel can start.
    char path[] = "/tmp/pelbux-process-test-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\x7f" "ELF garbage", 12), 12);
    ::close(fd);
    ::chmod(path, 0700);
    auto r = run(with({path}));
    ::unlink(path);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Exec format"), std::string::npos) << r.error();
}

TEST_P(SpawnPaths, CleanStartStdinEnvironmentAndSignals) {
    // The caller's thread blocks a signal and the process ignores SIGPIPE; neither is handed on,
    // and no variable of the caller's beyond the fixed few reaches the child.
    ::setenv("PELBUX_TEST_PRIVATE", "secret", 1);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    auto r = run(with({"sh", "-c",
                       "cat; env; grep -E '^Sig(Blk|Ign)' /proc/self/status"}),
                 std::chrono::seconds(10));
    ::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::unsetenv("PELBUX_TEST_PRIVATE");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success());
    EXPECT_NE(r->out.find("LANG=C.UTF-8\n"), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("PATH=" + search_path() + "\n"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("PELBUX_TEST_PRIVATE"), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r->out;
    // SIGPIPE is signal 13: bit 12 of the ignored mask.
    auto ign = r->out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    unsigned long long mask = std::stoull(r->out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

// A descriptor of ours, even one without close-on-exec (a library's, or one another thread opened
// a moment ago), never reaches the program: it starts with 0, 1 and 2 alone.
TEST_P(SpawnPaths, TheProgramGetsOnlyTheStandardDescriptors) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 0);
    const int high = ::fcntl(leaked, F_DUPFD, 200);
    auto r = run(with({"sh", "-c", "exec ls /proc/self/fd"}), std::chrono::seconds(10));
    ::close(leaked);
    ::close(high);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success()) << r->err;
    // ls itself holds one more while it reads the directory: the highest of what it lists.
    std::vector<int> fds;
    for (size_t at = 0; at < r->out.size();) {
        const size_t nl = r->out.find('\n', at);
        fds.push_back(std::stoi(r->out.substr(at, nl - at)));
        at = nl == std::string::npos ? r->out.size() : nl + 1;
    }
    ASSERT_EQ(fds.size(), 4u) << r->out;
    EXPECT_EQ(std::vector<int>(fds.begin(), fds.begin() + 3), (std::vector<int>{0, 1, 2})) << r->out;
    EXPECT_EQ(fds[3], 3) << r->out;  // the directory ls reads, on the lowest free descriptor
}

// A given standard input is there whole when the program starts, also past a pipe's default
// size, and nothing else of ours comes with it.
TEST_P(SpawnPaths, GivenInputReachesTheProgramWhole) {
    std::string data;
    for (int i = 0; data.size() < 300000; ++i) data += "line " + std::to_string(i) + "\n";
    auto o = with({"sh", "-c", "wc -c; ls /proc/self/fd | wc -l"});
    o.stdin_data = data;
    auto r = run(o, std::chrono::seconds(10));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success()) << r->err;
    // wc's count, then the descriptors of ls: 0 to 2 and the directory it reads.
    EXPECT_EQ(r->out, std::to_string(data.size()) + "\n4\n");
    o.stdin_data = std::string(2 << 20, 'x');
    auto big = run(o, std::chrono::seconds(10));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "standard input larger than 1 MiB");
}

INSTANTIATE_TEST_SUITE_P(Process, SpawnPaths, ::testing::Values(0, SIGKILL),
                         [](const auto& info) { return info.param ? "forked" : "shared"; });

// A confined child, as the proxy core is started: the user taken for good (or root's uid kept),
// one capability in every set and the bounding set, no new privileges; a file it must read but
// may not stops the spawn with EACCES before the exec.
TEST(Process, ConfinedChildHoldsItsIdentityAndOneCapabilityAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a child's identity";
    const std::string net_admin = "0000000000001000";
    struct Case {
        std::optional<uid_t> uid;
        std::string ids;
    };
    for (const Case& c : {Case{65534, "65534\t65534\t65534\t65534"}, Case{std::nullopt, "0\t0\t0\t0"}}) {
        SCOPED_TRACE(c.ids);
        Confinement confine;
        confine.uid = c.uid;
        confine.gid = 65534;
        confine.groups = {65534};
        confine.capabilities = uint64_t{1} << 12;
        auto child = Child::spawn({.argv = {"cat", "/proc/self/status"}, .confinement = confine});
        ASSERT_TRUE(child) << child.error();
        std::string out, err;
        read_both((*child)->take_stdout_fd(), (*child)->take_stderr_fd(), out, err, std::nullopt);
        EXPECT_TRUE((*child)->wait().success()) << err;
        auto field = [&](const std::string& key) {
            const size_t at = out.find("\n" + key + ":\t");
            if (at == std::string::npos) return std::string("(none)");
            const size_t from = at + key.size() + 3;
            std::string value = out.substr(from, out.find('\n', from) - from);
            while (!value.empty() && value.back() == ' ') value.pop_back();  // "Groups:\t65534 "
            return value;
        };
        EXPECT_EQ(field("Uid"), c.ids);
        if (c.uid) {
            EXPECT_EQ(field("Gid"), c.ids);
            EXPECT_EQ(field("Groups"), "65534");
        }
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
            EXPECT_EQ(field(set), net_admin) << set;
        }
        EXPECT_EQ(field("NoNewPrivs"), "1");
    }

    char path[] = "/tmp/pelbux-confined-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::chmod(path, 0600);
    Confinement confine;
    confine.uid = 65534;
    confine.gid = 65534;
    confine.must_read = {path};
    auto refused = Child::spawn({.argv = {"true"}, .confinement = confine});
    confine.must_read = {std::string(path) + ".absent"};  // missing: the program's to report
    auto missing = Child::spawn({.argv = {"true"}, .confinement = confine});
    ::unlink(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Permission denied");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_TRUE((*missing)->wait().success());
}
