/*
 * Keeps two capped buffers of log lines, each line beside its ready JSON literal, and renders both
 * as one list or one JSON array. App lines are stamped and escaped on the way in. The collect
 * functions, push_app_log and app_log_line take no lock, so callers must hold the log's mutex;
 * session_log_append and push_xray_log lock it themselves and must not be called with it held.
 */
#include "commands/vpn/session_log.hpp"

#include <cstdio>

#include "commands/vpn/tech_log.hpp"
#include "common/clock.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace pelbux {
namespace {

// Century years are leap only when divisible by 400: 2000 is, 2100 is not.
bool is_leap(int64_t year) {
    return (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0);
}

// "[" + time stamp + "] " + text. Texts come from the page, the connect configuration and
// programs' output: a line break or another control character in them must not start a line of
// its own in the log, the diagnostics report or the exported file.
std::string app_line(std::string_view text) {
    std::string line = "[" + log_timestamp() + "] ";
    line.append(text::escape_controls(text));
    return line;
}

}  // namespace

std::string json_line(std::string_view line) {
    return json_read::dump_compact(nlohmann::json(std::string(line)));
}

// Keeps lines_ and literals_ the same length and in the same order, with literal_bytes_ as the sum
// of the literals' sizes. With cap 3 and three lines stored, a push makes four and the oldest is
// dropped; a cap of 0 leaves nothing.
void LogLines::push(std::string line, std::string literal, size_t cap) {
    literal_bytes_ += literal.size();
    lines_.push_back(std::move(line));
    literals_.push_back(std::move(literal));
    while (lines_.size() > cap) {
        // The size must be subtracted before the pop, while the literal still exists.
        literal_bytes_ -= literals_.front().size();
        lines_.pop_front();
        literals_.pop_front();
    }
}

void LogLines::push(std::string line, size_t cap) {
    // Made before the move below, which leaves the line's content unspecified.
    std::string literal = json_line(line);
    push(std::move(line), std::move(literal), cap);
}

void LogLines::clear() {
    lines_.clear();
    literals_.clear();
    literal_bytes_ = 0;
}

// Whole years, then whole months are taken off the day count. For 5101261 seconds, days is 59 and
// rest 3661; January and February 1970 use up all 59, giving "1970-03-01 01:01:01Z". Negative
// input is treated as 0.
std::string format_log_timestamp(int64_t unix_seconds) {
    int64_t seconds = unix_seconds < 0 ? 0 : unix_seconds;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;

    int64_t year = 1970;
    for (;;) {
        int64_t len = is_leap(year) ? 366 : 365;
        if (days < len) break;
        days -= len;
        ++year;
    }
    static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    // The year loop left fewer days than the year has, so this breaks before month reaches 12.
    for (; month < 12; ++month) {
        int64_t len = kMonthDays[month] + (month == 1 && is_leap(year) ? 1 : 0);
        if (days < len) break;
        days -= len;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02lld %02lld:%02lld:%02lldZ",
                  static_cast<long long>(year), month + 1, static_cast<long long>(days + 1),
                  static_cast<long long>(rest / 3600), static_cast<long long>((rest % 3600) / 60),
                  static_cast<long long>(rest % 60));
    return buf;
}

std::string log_timestamp() {
    return format_log_timestamp(clock().wall_seconds());
}

void push_app_log(LogLines& app_lines, std::string line) {
    app_lines.push(std::move(line), kAppLinesCap);
}

void app_log_line(SessionLog& log, std::string_view text) {
    push_app_log(log.app_lines, app_line(text));
}

std::vector<std::string> collect_log_lines(const SessionLog& log) {
    std::vector<std::string> out;
    // The two extra entries are the blank line and the separator, added only when there are core
    // lines.
    out.reserve(log.app_lines.size() + (log.xray_lines.empty() ? 0 : log.xray_lines.size() + 2));
    out.insert(out.end(), log.app_lines.begin(), log.app_lines.end());
    if (!log.xray_lines.empty()) {
        out.emplace_back();
        out.emplace_back(kXrayLogSeparator);
        out.insert(out.end(), log.xray_lines.begin(), log.xray_lines.end());
    }
    return out;
}

std::string collect_log_json(const SessionLog& log) {
    static const std::string separator = json_line(kXrayLogSeparator);
    static const std::string blank = json_line("");
    const bool core = !log.xray_lines.empty();
    const size_t count = log.app_lines.size() + (core ? log.xray_lines.size() + 2 : 0);
    // Two brackets, a comma between entries, and the literals. For "abc" and "de" alone that is 2
    // + 1 + (5 + 4) = 12 bytes, the exact length of the result.
    size_t bytes = 2 + (count ? count - 1 : 0) + log.app_lines.literal_bytes();
    if (core) bytes += blank.size() + separator.size() + log.xray_lines.literal_bytes();

    std::string out;
    out.reserve(bytes);
    out.push_back('[');
    auto add = [&out](const std::string& literal) {
        // More than the opening bracket means an entry came before, since even an empty line's
        // literal has two quotes.
        if (out.size() > 1) out.push_back(',');
        out += literal;
    };
    for (const auto& l : log.app_lines.literals()) add(l);
    if (core) {
        add(blank);
        add(separator);
        for (const auto& l : log.xray_lines.literals()) add(l);
    }
    out.push_back(']');
    return out;
}

void session_log_append(const std::shared_ptr<SessionLog>& log, std::string_view text) {
    if (!log) return;
    std::string line = app_line(text);
    std::string literal = json_line(line);
    std::lock_guard lk(log->mu);
    log->app_lines.push(std::move(line), std::move(literal), kAppLinesCap);
}

// The line is stored as given, without a stamp or escaping here; a null log drops it.
void push_xray_log(const std::shared_ptr<SessionLog>& log, std::string line) {
    if (!log) return;
    // The core can write fast: its line's literal is made before the lock, not under it.
    std::string literal = json_line(line);
    std::lock_guard lk(log->mu);
    log->xray_lines.push(std::move(line), std::move(literal), kXrayLinesCap);
}

// The callback shares ownership, so the log lives as long as the hook holds it. Each text passed
// to the callback locks the log's mutex, so nothing may write to the technical log while holding
// it.
void install_session_tech_log(const std::shared_ptr<SessionLog>& log) {
    auto cb = std::make_shared<const TechLogCallback>(
        [log](std::string text) { session_log_append(log, "[tech] " + text); });
    set_tech_log_hook(std::move(cb));
}

}  // namespace pelbux
