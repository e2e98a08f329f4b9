#include "commands/vpn/session_log.hpp"

#include <cstdio>

#include "commands/vpn/tech_log.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"

namespace pelbux {
namespace {

bool is_leap(int64_t year) {
    return (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0);
}

template <class List>
void push_capped(List& list, std::string line, size_t cap) {
    list.push_back(std::move(line));
    while (list.size() > cap) list.pop_front();
}

}  // namespace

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

void push_app_log(std::deque<std::string>& app_lines, std::string line) {
    push_capped(app_lines, std::move(line), kAppLinesCap);
}

void app_log_line(SessionLog& log, std::string_view text) {
    // Texts come from the page, the connect configuration and programs' output: a line break or
    // another control character in them must not start a line of its own in the log, the
    // diagnostics report or the exported file.
    std::string line = "[" + log_timestamp() + "] ";
    line.append(text::escape_controls(text));
    push_app_log(log.app_lines, std::move(line));
}

std::vector<std::string> collect_log_lines(const SessionLog& log) {
    std::vector<std::string> out;
    out.reserve(log.app_lines.size() + (log.xray_lines.empty() ? 0 : log.xray_lines.size() + 2));
    out.insert(out.end(), log.app_lines.begin(), log.app_lines.end());
    if (!log.xray_lines.empty()) {
        out.emplace_back();
        out.emplace_back(kXrayLogSeparator);
        out.insert(out.end(), log.xray_lines.begin(), log.xray_lines.end());
    }
    return out;
}

void session_log_append(const std::shared_ptr<SessionLog>& log, std::string_view text) {
    if (!log) return;
    std::lock_guard lk(log->mu);
    app_log_line(*log, text);
}

void push_xray_log(const std::shared_ptr<SessionLog>& log, std::string line) {
    if (!log) return;
    std::lock_guard lk(log->mu);
    push_capped(log->xray_lines, std::move(line), kXrayLinesCap);
}

void install_session_tech_log(const std::shared_ptr<SessionLog>& log) {
    auto cb = std::make_shared<const TechLogCallback>(
        [log](std::string text) { session_log_append(log, "[tech] " + text); });
    set_tech_log_hook(std::move(cb));
}

}  // namespace pelbux
