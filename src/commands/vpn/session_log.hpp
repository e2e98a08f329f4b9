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

// A line as one element of the page's JSON answer: the string literal the bridge's JSON writer
// makes of it (quotes, escapes, invalid UTF-8 replaced by U+FFFD), byte for byte.
std::string json_line(std::string_view line);

// One bounded list of lines, oldest first. Each line is kept beside its JSON literal, made once
// when the line arrives: the logs tab polls the whole list every two seconds, and escaping
// thirteen thousand lines on every poll costs far more than copying them.
class LogLines {
public:
    using const_iterator = std::deque<std::string>::const_iterator;

    // Appends the line (with its literal, already made by json_line) and removes lines from the
    // front until at most cap remain.
    void push(std::string line, std::string literal, size_t cap);
    void push(std::string line, size_t cap);
    void clear();

    size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    const std::string& operator[](size_t i) const { return lines_[i]; }
    const std::string& front() const { return lines_.front(); }
    const std::string& back() const { return lines_.back(); }
    const_iterator begin() const { return lines_.begin(); }
    const_iterator end() const { return lines_.end(); }

    const std::deque<std::string>& literals() const { return literals_; }
    size_t literal_bytes() const { return literal_bytes_; }

private:
    std::deque<std::string> lines_;
    std::deque<std::string> literals_;  // literals_[i] is json_line(lines_[i])
    size_t literal_bytes_ = 0;
};

struct SessionLog {
    std::mutex mu;
    LogLines app_lines;   // oldest first
    LogLines xray_lines;  // oldest first
};

// "YYYY-MM-DD HH:MM:SSZ" in UTC for a count of seconds since 1970 (negative counts as 0).
// Worked out by hand so that no time-zone data or library date routine is involved.
std::string format_log_timestamp(int64_t unix_seconds);
// The time stamp of the process clock now.
std::string log_timestamp();

// The caller holds the log's lock for these four. app_log_line is the one place that makes an
// application line: control characters in the text are escaped there (text::escape_controls).
void push_app_log(LogLines& app_lines, std::string line);
void app_log_line(SessionLog& log, std::string_view text);
std::vector<std::string> collect_log_lines(const SessionLog& log);
// The combined list of collect_log_lines as the compact JSON text of an array of strings, the
// same bytes as the JSON writer makes of that list, put together from the kept literals.
std::string collect_log_json(const SessionLog& log);

// These take the lock themselves.
void session_log_append(const std::shared_ptr<SessionLog>& log, std::string_view text);
void push_xray_log(const std::shared_ptr<SessionLog>& log, std::string line);

// Installs the process-wide technical-log hook so that tech_log appends "[tech] " lines to log.
void install_session_tech_log(const std::shared_ptr<SessionLog>& log);

}  // namespace pelbux
