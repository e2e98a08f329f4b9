// The in-memory log store: the application lines the user sees (each after its UTC time stamp)
// and the raw output of the proxy core, both bounded, under one lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelbux {

inline constexpr size_t kAppLinesCap = 1500;
inline constexpr size_t kXrayLinesCap = 12000;
inline constexpr std::string_view kXrayLogSeparator = "[desktop] ═══ СЫРОЙ ЖУРНАЛ XRAY ═══";

struct SessionLog {
    std::mutex mu;
    std::deque<std::string> app_lines;   // oldest first
    std::deque<std::string> xray_lines;  // oldest first
};

// "YYYY-MM-DD HH:MM:SSZ" in UTC for a count of seconds since 1970 (negative counts as 0).
// Worked out by hand so that no time-zone data or library date routine is involved.
std::string format_log_timestamp(int64_t unix_seconds);
// The time stamp of the process clock now.
std::string log_timestamp();

// The caller holds the log's lock for these three. app_log_line is the one place that makes an
// application line: control characters in the text are escaped there (text::escape_controls).
void push_app_log(std::deque<std::string>& app_lines, std::string line);
void app_log_line(SessionLog& log, std::string_view text);
std::vector<std::string> collect_log_lines(const SessionLog& log);

// These take the lock themselves.
void session_log_append(const std::shared_ptr<SessionLog>& log, std::string_view text);
void push_xray_log(const std::shared_ptr<SessionLog>& log, std::string line);

// Installs the process-wide technical-log hook so that tech_log appends "[tech] " lines to log.
void install_session_tech_log(const std::shared_ptr<SessionLog>& log);

}  // namespace pelbux
