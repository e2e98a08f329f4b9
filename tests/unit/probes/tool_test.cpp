// pelbux-probe end to end: one JSON line per run, exit codes, and the verbs that need no peer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/json_read.hpp"

namespace {

struct ToolRun {
    // Stays at -1 when the tool did not end by a normal exit.
    int status = -1;
    std::string out;
};

// `args` goes into a shell command as it stands, so its blanks separate the tool's arguments. The
// input travels through a temporary file, which spares the test from writing to and reading from
// the tool at once. Standard error is discarded.
ToolRun run_tool(const std::string& args, const std::string& input = "") {
    // mkstemp replaces the X's in place, so this has to be a writable array.
    char path[] = "/tmp/pelbux-probe-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    const std::string cmd =
        std::string("'") + PELBUX_PROBE_TOOL + "' " + args + " < " + path + " 2>/dev/null";
    ToolRun r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The output has been read to its end by now, so the tool cannot be blocked on a full pipe
    // while pclose waits for it.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    unlink(path);
    return r;
}

TEST(ProbeTool, FixedAnswers) {
    EXPECT_EQ(run_tool("marker").out, "{\"marker\":\"PELBUX-ECHO-1\"}\n");
    const ToolRun a = run_tool("password"), b = run_tool("password");
    auto pa = pelbux::json_read::parse(a.out), pb = pelbux::json_read::parse(b.out);
    ASSERT_TRUE(pa && pb);
    // Once per process: the same twice within a run, a new one in a new process.
    EXPECT_EQ((*pa)["first"], (*pa)["second"]);
    EXPECT_EQ((*pa)["first"].get<std::string>().size(), 16u);
    EXPECT_NE((*pa)["first"], (*pb)["first"]);
}

TEST(ProbeTool, CandidatesAndAnEmptyRace) {
    // Index 1 is the start and comes first in spite of its Timeout. Then come 0 and 3 from the
    // other groups, and last 2, which shares group 1 with the start. Index 3 has the smaller ms
    // but still follows 0.
    const ToolRun c = run_tool("candidates",
                           R"({"verdicts":[{"Ok":{"ms":5}},"Timeout",{"Ok":{"ms":9}},{"Ok":{"ms":1}}],)"
                           R"("groups":[0,1,1,2],"start":1,"max":4})");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "{\"candidates\":[1,0,3,2]}\n");
    // Nothing arrives on standard input, and that is still a success with a full JSON answer.
    const ToolRun race = run_tool("race 1 pw");
    EXPECT_EQ(race.status, 0);
    auto doc = pelbux::json_read::parse(race.out);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["summary"], "некого проверять");
    EXPECT_TRUE((*doc)["results"].empty());
}

TEST(ProbeTool, BudgetsAndExitCodes) {
    // The final 0 leaves no time, so the answer is a Timeout whose text says that the probe's
    // budget is used up.
    auto gate = pelbux::json_read::parse(run_tool("gate 1 probe pw h / 0").out);
    ASSERT_TRUE(gate);
    EXPECT_EQ((*gate)["result"], "Failed");
    EXPECT_EQ((*gate)["kind"], "Timeout");
    EXPECT_EQ((*gate)["text"], "бюджет пробы исчерпан");
    // The test counts on nothing listening on port 1. A failed connection gives status 1 and still
    // prints its JSON line.
    const ToolRun none = run_tool("echo 127.0.0.1:1 h / 1000");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("\"result\":\"NoConnection\""), std::string::npos);
    // Wrong usage gives status 2: no verb, an unknown one, a port above 65535, an address of three
    // parts, too few arguments or one too many.
    for (const char* bad : {"", "scan h 70000 s", "gate x", "echo 1.2.3:4 h / 5", "bogus",
                            "marker extra", "race"}) {
        EXPECT_EQ(run_tool(bad).status, 2) << bad;
    }
    // The input has to be an array: an object is refused, while an empty array is a valid request
    // with no results.
    EXPECT_EQ(run_tool("preflight", "{}").status, 2);
    auto empty = pelbux::json_read::parse(run_tool("preflight", "[]").out);
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)["results"].is_object() && (*empty)["results"].empty());
    EXPECT_TRUE((*empty)["elapsed_ms"].is_number_unsigned());
}

}  // namespace
