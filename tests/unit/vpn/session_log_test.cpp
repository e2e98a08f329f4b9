#include "commands/vpn/session_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/vpn/log_commands.hpp"
#include "commands/vpn/tech_log.hpp"
#include "commands/vpn/xray_state.hpp"
#include "common/clock.hpp"
#include "common/json_read.hpp"

using namespace pelbux;

TEST(LogTimestamp, CalendarWalk) {
    struct Case {
        int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01 00:00:00Z"},
        {-1, "1970-01-01 00:00:00Z"},  // before 1970 counts as 0
        {-4107542400, "1970-01-01 00:00:00Z"},
        {86399, "1970-01-01 23:59:59Z"},
        {951782400, "2000-02-29 00:00:00Z"},  // 2000 is a leap year (divisible by 400)
        {951868800, "2000-03-01 00:00:00Z"},
        {4107542400, "2100-03-01 00:00:00Z"},  // 2100 is not (divisible by 100)
        {4107456000, "2100-02-28 00:00:00Z"},
        {1709210096, "2024-02-29 12:34:56Z"},
        {253402300799, "9999-12-31 23:59:59Z"},
        {253402300800, "10000-01-01 00:00:00Z"},  // the year keeps growing past four digits
    };
    for (const auto& c : cases) EXPECT_EQ(format_log_timestamp(c.seconds), c.text) << c.seconds;
}

TEST(SessionLog, LinesCarryTheClockAndTheirSource) {
    FixedWallClock fixed(951782400);
    set_clock(&fixed);
    auto log = std::make_shared<SessionLog>();
    session_log_append(log, "[desktop] привет");
    install_session_tech_log(log);
    tech_log("детали");
    set_tech_log_hook(nullptr);
    set_clock(nullptr);
    ASSERT_EQ(log->app_lines.size(), 2u);
    EXPECT_EQ(log->app_lines[0], "[2000-02-29 00:00:00Z] [desktop] привет");
    EXPECT_EQ(log->app_lines[1], "[2000-02-29 00:00:00Z] [tech] детали");
}

// Whatever a writer hands in, one text makes one line: line breaks and other control characters
// are escaped, everything else (Cyrillic, backslashes, quotes) is kept byte for byte.
TEST(SessionLog, ControlCharactersNeverMakeALineOfTheirOwn) {
    FixedWallClock fixed(0);
    set_clock(&fixed);
    auto log = std::make_shared<SessionLog>();
    struct Case {
        std::string text;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"[desktop] Запрос на подключение к h\n[fake] injected:443",
         "[desktop] Запрос на подключение к h\\n[fake] injected:443"},
        {std::string("a\0b\r\t\x1b[0m\x7f", 10), "a\\x00b\\x0d\\x09\\x1b[0m\\x7f"},
        {"\n", "\\n"},
        {"путь C:\\x \"кавычки\" ✓", "путь C:\\x \"кавычки\" ✓"},
    };
    for (const auto& c : cases) session_log_append(log, c.text);
    install_session_tech_log(log);
    tech_log("ip: RTNETLINK answers: File exists\nsecond line");
    set_tech_log_hook(nullptr);
    set_clock(nullptr);
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back("[1970-01-01 00:00:00Z] " + c.stored);
    expected.push_back("[1970-01-01 00:00:00Z] [tech] ip: RTNETLINK answers: File exists\\nsecond line");
    EXPECT_EQ(collect_log_lines(*log), expected);
}

TEST(SessionLog, CapsDropTheOldestLines) {
    auto log = std::make_shared<SessionLog>();
    for (size_t i = 1; i <= kAppLinesCap + 1; ++i) session_log_append(log, "a" + std::to_string(i));
    for (size_t i = 1; i <= kXrayLinesCap + 1; ++i) push_xray_log(log, "x" + std::to_string(i));
    ASSERT_EQ(log->app_lines.size(), kAppLinesCap);
    EXPECT_TRUE(log->app_lines.front().ends_with("] a2"));
    EXPECT_TRUE(log->app_lines.back().ends_with("] a1501"));
    ASSERT_EQ(log->xray_lines.size(), kXrayLinesCap);
    EXPECT_EQ(log->xray_lines.front(), "x2");
    EXPECT_EQ(log->xray_lines.back(), "x12001");
}

TEST(SessionLog, CollectAddsTheSeparatorOnlyWithCoreLines) {
    SessionLog log;
    push_app_log(log.app_lines, "a1");
    push_app_log(log.app_lines, "a2");
    EXPECT_EQ(collect_log_lines(log), (std::vector<std::string>{"a1", "a2"}));
    log.xray_lines.push("x1", kXrayLinesCap);
    EXPECT_EQ(
        collect_log_lines(log),
        (std::vector<std::string>{"a1", "a2", "", "[desktop] ═══ СЫРОЙ ЖУРНАЛ XRAY ═══", "x1"}));
    EXPECT_EQ(kXrayLogSeparator.size(), 58u);
    log.app_lines.clear();
    EXPECT_EQ(collect_log_lines(log).size(), 3u);  // core lines alone still get the separator
}

TEST(TechLog, WithoutHookNothingHappensAndCallbacksMayLog) {
    set_tech_log_hook(nullptr);
    tech_log("nobody listens");  // must not fail

    auto log = std::make_shared<SessionLog>();
    int depth = 0;
    // A callback that logs again must not deadlock: the hook's lock is released before the call.
    set_tech_log_hook(std::make_shared<const TechLogCallback>([&](std::string t) {
        session_log_append(log, "[tech] " + t);
        if (depth++ == 0) tech_log("nested");
    }));
    tech_log("outer");
    set_tech_log_hook(nullptr);
    ASSERT_EQ(log->app_lines.size(), 2u);
    EXPECT_TRUE(log->app_lines[1].ends_with("[tech] nested"));
}

namespace {

// The answer as the bridge used to make it from the collected lines: the list as a JSON value,
// written compact. The kept literals must give exactly these bytes.
std::string written_whole(const SessionLog& log) {
    return json_read::dump_compact(nlohmann::ordered_json(collect_log_lines(log)));
}

// Texts that the JSON writer has to treat specially, and invalid UTF-8 (which it replaces).
const std::vector<std::string>& awkward_texts() {
    static const std::vector<std::string> texts = {
        "",
        "plain ascii",
        "кавычки \" и \\ обратная черта / ✓ 😀",
        std::string("nul \0 bell \a esc \x1b del \x7f tab \t cr \r lf \n", 40),
        "\xe2\x80\xa8 line separator, \xef\xbb\xbf bom",
        "lone continuation \x80 and \xff byte",
        "overlong \xc0\xaf slash, surrogate \xed\xa0\x80 half",
        "cut at the end \xd0",
        "cut in the middle \xe2\x82 of the euro",
    };
    return texts;
}

}  // namespace

TEST(SessionLogJson, KeptLiteralsGiveTheBytesOfTheWholeListWritten) {
    FixedWallClock fixed(951782400);
    set_clock(&fixed);
    auto log = std::make_shared<SessionLog>();
    EXPECT_EQ(collect_log_json(*log), "[]");

    // Application lines alone, then the core's lines too (blank line and separator between).
    for (const auto& t : awkward_texts()) session_log_append(log, t);
    EXPECT_EQ(collect_log_json(*log), written_whole(*log));
    for (const auto& t : awkward_texts()) push_xray_log(log, t);  // the core's text is not escaped
    EXPECT_EQ(collect_log_json(*log), written_whole(*log));
    {
        std::lock_guard lk(log->mu);
        app_log_line(*log, "[ks] \xf0\x9f\x98");
    }
    EXPECT_EQ(collect_log_json(*log), written_whole(*log));

    // Core lines without application lines, and after a clear the list starts afresh.
    XrayState state(log);
    clear_vpn_logs(state);
    EXPECT_EQ(get_vpn_logs_json(state), "[]");
    push_xray_log(log, "x \xff");
    EXPECT_EQ(get_vpn_logs_json(state), written_whole(*log));
    EXPECT_EQ(get_vpn_logs_json(state), "[\"\",\"[desktop] ═══ СЫРОЙ ЖУРНАЛ XRAY ═══\",\"x \xef\xbf\xbd\"]");
    set_clock(nullptr);
}

// Past the caps the oldest lines go from the answer with their literals, whatever their lengths.
TEST(SessionLogJson, DropsAtTheCapsKeepTheAnswerInStep) {
    auto log = std::make_shared<SessionLog>();
    XrayState state(log);
    const auto& texts = awkward_texts();
    auto text = [&](size_t i) { return texts[i % texts.size()] + std::string(i % 13, 'z') + std::to_string(i); };
    for (size_t i = 0; i < kAppLinesCap + 7; ++i) session_log_append(log, text(i));
    for (size_t i = 0; i < kXrayLinesCap + 11; ++i) push_xray_log(log, text(i));
    ASSERT_EQ(log->app_lines.size(), kAppLinesCap);
    ASSERT_EQ(log->xray_lines.size(), kXrayLinesCap);
    EXPECT_EQ(get_vpn_logs_json(state), written_whole(*log));
    // A steady state: every new line pushes one out.
    for (size_t i = 0; i < 5; ++i) {
        push_xray_log(log, "newest " + text(i));
        session_log_append(log, "newest " + text(i + 1));
        ASSERT_EQ(get_vpn_logs_json(state), written_whole(*log)) << i;
    }
    EXPECT_TRUE(log->xray_lines.back().starts_with("newest "));
}

// Writers on other threads while the page polls: every answer is a whole, well-formed list in
// which each writer's lines keep their order, and the final answer is the final list.
TEST(SessionLogJson, PollsWhileOtherThreadsAppendSeeWholeLists) {
    auto log = std::make_shared<SessionLog>();
    XrayState state(log);
    constexpr int kLines = 20000;
    std::atomic<bool> go{false};
    std::thread core([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kLines; ++i) push_xray_log(log, "c" + std::to_string(i));
    });
    std::thread app([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kLines / 10; ++i) session_log_append(log, "a" + std::to_string(i));
    });
    go = true;
    int polls = 0;
    bool done = false;
    while (!done) {
        auto parsed = json_read::parse(get_vpn_logs_json(state));
        ASSERT_TRUE(parsed && parsed->is_array());
        long last_core = -1;
        long last_app = -1;
        for (const auto& v : *parsed) {
            ASSERT_TRUE(v.is_string());
            const auto& s = v.get_ref<const std::string&>();
            if (s.starts_with("c")) {
                long n = std::stol(s.substr(1));
                ASSERT_GT(n, last_core);
                last_core = n;
            } else if (auto at = s.find("] a"); at != std::string::npos) {
                long n = std::stol(s.substr(at + 3));
                ASSERT_GT(n, last_app);
                last_app = n;
            }
        }
        done = ++polls >= 200 || last_core == kLines - 1;
    }
    core.join();
    app.join();
    EXPECT_EQ(get_vpn_logs_json(state), written_whole(*log));
}
