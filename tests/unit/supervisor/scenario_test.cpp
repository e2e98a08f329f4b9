// The supervisor through pelbux-supervise: each case of the fixture tables (every *.json in the
// fixture directory: the supervisor's, switching, the probe runner, the local exit and the
// freeze watcher) is a scenario and the lines it must print (in this order, other lines between them allowed) and must not print.
// An expected line matches when every key it names has that value; objects match the same way.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_read.hpp"

namespace {

using nlohmann::json;

// What one run of the tool left behind. status stays -1 unless the command exited normally, and -1
// equals neither status the tests expect, 0 or 2. raw keeps the whole output for failure messages,
// while lines has only what parsed as JSON.
struct ToolRun {
    int status = -1;
    std::vector<json> lines;
    std::string raw;
};

// Feeds input to the tool through a temporary file, because a popen opened for reading gives no
// way to write to the child's standard input. stderr is discarded, so raw holds standard output
// alone.
ToolRun run_tool(const std::string& input) {
    char path[] = "/tmp/pelbux-supervise-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    const std::string cmd = std::string("'") + PELBUX_SUPERVISE_TOOL + "' < " + path + " 2>/dev/null";
    ToolRun r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.raw.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    unlink(path);
    std::istringstream in(r.raw);
    for (std::string line; std::getline(in, line);) {
        auto doc = pelbux::json_read::parse(line);
        // A line that is not JSON fails the test but is skipped, so later lines are still
        // collected.
        EXPECT_TRUE(doc) << "not JSON: " << line;
        if (doc) r.lines.push_back(*doc);
    }
    return r;
}

// Tests recursively whether want is contained in got. {"a":{"b":1}} matches {"a":{"b":1,"c":2}}
// and also {"a":"{\"b\":1}"}, where the value is a string holding JSON. Other values must be equal
// as a whole, so an object inside an array needs exactly the same keys.
bool matches(const json& want, const json& got) {
    // An object against a serialized payload matches the payload's keys.
    if (want.is_object() && got.is_string()) {
        auto doc = pelbux::json_read::parse(got.get<std::string>());
        return doc && matches(want, *doc);
    }
    if (want.is_object() && got.is_object()) {
        for (const auto& [k, v] : want.items())
            if (!got.contains(k) || !matches(v, got[k])) return false;
        return true;
    }
    return want == got;
}

json load_cases(const std::filesystem::path& file) {
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    auto doc = pelbux::json_read::parse(ss.str());
    EXPECT_TRUE(doc && doc->is_array()) << file;
    // A file that does not parse gives an empty array, which also trips the caller's check for
    // having no cases.
    return doc ? *doc : json::array();
}

std::vector<std::filesystem::path> fixture_files() {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(PELBUX_SCENARIO_DIR))
        if (e.path().extension() == ".json") out.push_back(e.path());
    // directory_iterator has no defined order; sorting keeps the test instances in the same order
    // from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

class SupervisorScenarios : public ::testing::TestWithParam<std::filesystem::path> {};

// The file stem becomes the test name, so it may hold only letters, digits and underscores and
// must be unique.
INSTANTIATE_TEST_SUITE_P(Fixtures, SupervisorScenarios, ::testing::ValuesIn(fixture_files()),
                         [](const auto& info) { return info.param.stem().string(); });

TEST_P(SupervisorScenarios, Table) {
    const json cases = load_cases(GetParam());
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const std::string name = c.value("name", std::string("?"));
        SCOPED_TRACE(name);
        const ToolRun r = run_tool(c["scenario"].dump());
        ASSERT_EQ(r.status, 0) << r.raw;
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.back().value("kind", ""), "end");
        // pos is the first line not used yet. Each wanted line is searched for from there and its
        // match is consumed: with output A, x, B the wanted A, B pass, while B, A or A, A fail.
        // After a miss pos stays at the end, so the remaining wanted lines are reported missing
        // too.
        size_t pos = 0;
        for (const auto& want : c.value("expect", json::array())) {
            while (pos < r.lines.size() && !matches(want, r.lines[pos])) ++pos;
            EXPECT_LT(pos, r.lines.size()) << "missing (in order): " << want.dump() << "\n" << r.raw;
            if (pos < r.lines.size()) ++pos;
        }
        for (const auto& never : c.value("absent", json::array()))
            for (const auto& line : r.lines)
                EXPECT_FALSE(matches(never, line)) << "unexpected: " << line.dump();
        if (c.contains("count")) {
            for (const auto& [i, rule] : c["count"].items()) {
                (void)i;
                // The count is exact and covers the whole output, wherever the lines stand.
                size_t n = 0;
                for (const auto& line : r.lines) n += matches(rule["line"], line);
                EXPECT_EQ(n, rule["n"].get<size_t>()) << rule["line"].dump();
            }
        }
    }
}

TEST(SupervisorTool, MalformedScenariosExitTwo) {
    for (const char* bad : {"not json", "[1]", R"({"ticks":"3"})", R"({"nonsense":1})",
                            R"({"ports":{"nonsense":1}})", R"({"session":{"tun_name":5}})",
                            R"({"ports":{"watcher":{}}})", R"({"watcher":{"checks":[]}})",
                            R"({"watcher":{},"until_ms":1,"ticks":2})",
                            R"({"watcher":{"checks":[{"outcome":4}]},"until_ms":1})",
                            // A command's answer with a key it does not know, in each form.
                            R"({"ports":{"commands":{"ip -4 route show":{"exitt":1}}}})",
                            R"({"ports":{"commands":{"seq":[{},{"ip":{"stdout":"","code":1}}]}}})",
                            R"({"ports":{"commands":{"at":[[0,{"ip":{"status":1}}]]}}})",
                            R"({"ports":{"commands":{"ip":{"exit":"1"}}}})",
                            R"({"ports":{"commands":{"seq":[[1]]}}})",
                            R"({"ports":{"commands":{"at":[[0]]}}})",
                            R"({"ports":{"commands":{"at":[["0",{}]]}}})",
                            R"({"ports":{"commands":{"seq":[],"at":[]}}})"}) {
        // Each input must be rejected before the first line is printed. A misspelt key such as
        // exitt is an error just as a wrong type is, so a typing slip in a fixture cannot quietly
        // turn into a default.
        const ToolRun r = run_tool(bad);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_TRUE(r.raw.empty()) << bad;
    }
}

}  // namespace
