#include "common/process.hpp"

#include <signal.h>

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
