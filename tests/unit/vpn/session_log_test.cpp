#include "commands/vpn/session_log.hpp"

#include <gtest/gtest.h>

#include "commands/vpn/tech_log.hpp"
#include "common/clock.hpp"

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
    log.app_lines = {"a1", "a2"};
    EXPECT_EQ(collect_log_lines(log), (std::vector<std::string>{"a1", "a2"}));
    log.xray_lines = {"x1"};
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
