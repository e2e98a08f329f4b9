#include "commands/vpn/log_commands.hpp"

#include "commands/vpn/desktop_error.hpp"
#include "commands/vpn/session_commands.hpp"
#include "common/desktop_user.hpp"
#include "common/export_file.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace pelbux {

std::vector<std::string> get_vpn_logs(XrayState& state) {
    std::lock_guard lk(state.log->mu);
    return collect_log_lines(*state.log);
}

std::string get_vpn_logs_json(XrayState& state) {
    std::lock_guard lk(state.log->mu);
    return collect_log_json(*state.log);
}

void clear_vpn_logs(XrayState& state) {
    std::lock_guard lk(state.log->mu);
    state.log->app_lines.clear();
    state.log->xray_lines.clear();
}

std::string utf8_tail(std::string text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t start = text.size() - max_bytes;
    // Continuation bytes (0x80..0xBF) never begin a character.
    while (start < text.size()) {
        auto b = static_cast<unsigned char>(text[start]);
        if (b < 0x80 || b >= 0xC0) break;
        ++start;
    }
    return text.substr(start);
}

std::string export_text(const std::vector<std::string>& lines, size_t max_bytes) {
    size_t total = 0;
    for (const auto& l : lines) total += l.size() + 1;
    std::string joined;
    joined.reserve(total);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += lines[i];
    }
    return utf8_tail(std::move(joined), max_bytes);
}

std::string export_default_name(int64_t unix_seconds) {
    return "pelbux-logs-" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + ".txt";
}

std::string documents_dir(const std::string& home, const std::optional<std::string>& user_dirs,
                          const std::function<bool(const std::string&)>& is_dir) {
    std::string found;
    if (user_dirs) {
        std::string_view rest = *user_dirs;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = text::trim(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
            if (!line.starts_with(kKey)) continue;
            std::string_view v = line.substr(kKey.size());
            if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
            v = v.substr(1, v.size() - 2);
            if (v.starts_with("$HOME")) {
                std::string_view tail = v.substr(5);
                if (!tail.empty() && tail.front() != '/') continue;
                found = home + std::string(tail);
            } else if (v.starts_with('/')) {
                found = std::string(v);
            } else {
                continue;
            }
        }
    }
    while (found.size() > 1 && found.back() == '/') found.pop_back();
    if (found.empty() || found == home || found.find("/../") != std::string::npos || !is_dir(found))
        return home;
    return found;
}

std::string export_start_dir() {
    // The window runs as the desktop user, so its own passwd entry names the home.
    std::optional<DesktopUser> user = desktop_user_of(::geteuid());
    if (!user || user->home.empty() || user->home.front() != '/') return {};
    auto dirs = files::read_whole(user->home + "/.config/user-dirs.dirs", /*follow_links=*/false);
    std::optional<std::string> text;
    if (dirs) text = std::move(dirs).value();
    return documents_dir(user->home, text, [](const std::string& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    });
}

Result<std::string, std::string> save_log_export(shell::SaveDialogPort& dialog,
                                                 const std::vector<std::string>& lines,
                                                 int64_t unix_seconds, std::string filter_name,
                                                 std::string start_dir) {
    return save_log_text(dialog, export_text(lines), unix_seconds, std::move(filter_name),
                         std::move(start_dir));
}

Result<std::string, std::string> save_log_text(shell::SaveDialogPort& dialog,
                                               const std::string& text, int64_t unix_seconds,
                                               std::string filter_name, std::string start_dir) {
    shell::SaveDialogRequest request;
    request.default_name = export_default_name(unix_seconds);
    request.filters.push_back({std::move(filter_name), {"txt", "log"}});
    request.start_dir = std::move(start_dir);
    auto outcome = dialog.save_file(request);
    switch (outcome.kind) {
        case shell::SaveDialogOutcome::Kind::Cancelled:
            return unexpected(std::string(kExportCancelledText));
        case shell::SaveDialogOutcome::Kind::Unavailable: {
            // No dialog could be shown at all: the user can do nothing but try another way, so
            // this reads as a failed save, with the reason for support in the technical log.
            auto e = make_desktop_error(ErrorKind::FilesDamaged,
                                        "диалог сохранения журнала недоступен: " + outcome.reason);
            return unexpected(
                into_user_message(with_user_text(std::move(e), kExportWriteFailedText)));
        }
        case shell::SaveDialogOutcome::Kind::Chosen:
            break;
    }
    auto written = files::write_chosen_file(outcome.path, text);
    if (!written) {
        auto e =
            make_desktop_error(ErrorKind::FilesDamaged,
                               "журнал не сохранён в " + outcome.path + ": " + written.error());
        return unexpected(into_user_message(with_user_text(std::move(e), kExportWriteFailedText)));
    }
    return outcome.path;
}

asio::awaitable<shell::Answer> export_vpn_logs(shell::AppHandle& app,
                                               std::shared_ptr<XrayState> state,
                                               std::optional<std::string> locale) {
    auto lines = get_vpn_logs(*state);
    if (lines.empty()) co_return shell::Answer::failure(std::string(kNoLogsText), "NoLogs");
    co_return co_await export_log_text(app, export_text(lines), std::move(locale));
}

asio::awaitable<shell::Answer> export_log_text(shell::AppHandle& app, std::string text,
                                               std::optional<std::string> locale) {
    auto* dialog = &app.save_dialog();
    auto shared_text = std::make_shared<std::string>(std::move(text));
    std::string filter = locale == "ru" ? "Текст" : "Text";
    auto save_job = [dialog, shared_text, filter] {
        return save_log_text(*dialog, *shared_text, clock().wall_seconds(), filter,
                             export_start_dir());
    };
    auto pending = app.runtime().blocking(std::move(save_job));
    auto job = co_await std::move(pending);
    if (!job) co_return worker_crash_answer(kJobExport, job.error());
    auto saved = std::move(job).value();
    if (!saved) {
        // The dialog's cancel, else a file that could not be written (or no dialog at all).
        std::string why = std::move(saved).error();
        std::string kind = why == kExportCancelledText ? "Cancelled" : "ExportWriteFailed";
        co_return shell::Answer::failure(std::move(why), std::move(kind));
    }
    co_return shell::Answer::success(std::move(saved).value());
}

asio::awaitable<shell::Answer> get_vpn_log_export(shell::AppHandle& app,
                                                  std::shared_ptr<XrayState> state) {
    auto lines = std::make_shared<std::vector<std::string>>(get_vpn_logs(*state));
    if (lines->empty()) co_return shell::Answer::failure(std::string(kNoLogsText), "NoLogs");
    auto pending = app.runtime().blocking([lines] { return export_text(*lines); });
    auto job = co_await std::move(pending);
    if (!job) co_return worker_crash_answer(kJobExport, job.error());
    co_return shell::Answer::success(std::move(job).value());
}

}  // namespace pelbux
