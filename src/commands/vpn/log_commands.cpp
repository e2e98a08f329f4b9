/*
 * Serves the combined session log as lines or as JSON, clears it, and turns it into an export. The
 * first three functions take the log's mutex themselves; joining, cutting and saving then work on
 * a copy, so a slow dialog never blocks writers. export_vpn_logs shows the dialog and writes the
 * file in one blocking job, while get_vpn_log_export stops at the finished text, which
 * save_log_text can write separately.
 */
#include "commands/vpn/log_commands.hpp"

#include "commands/vpn/desktop_error.hpp"
#include "commands/vpn/session_commands.hpp"
#include "common/export_file.hpp"

namespace pelbux {

std::vector<std::string> get_vpn_logs(XrayState& state) {
    std::lock_guard lk(state.log->mu);
    return collect_log_lines(*state.log);
}

std::string get_vpn_logs_json(XrayState& state) {
    std::lock_guard lk(state.log->mu);
    return collect_log_json(*state.log);
}

// Both buffers are emptied under one lock, so no reader sees one cleared and the other still full.
void clear_vpn_logs(XrayState& state) {
    std::lock_guard lk(state.log->mu);
    state.log->app_lines.clear();
    state.log->xray_lines.clear();
}

// The result may be shorter than max_bytes but never longer. For "aя" (bytes 61 D1 8F) and
// max_bytes 1, start is 2; 8F is a continuation byte, so start moves to 3 and the result is empty.
std::string utf8_tail(std::string text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t start = text.size() - max_bytes;
    // Continuation bytes (0x80..0xBF) never begin a character.
    while (start < text.size()) {
        // Plain char may be signed; without the cast a continuation byte would be negative, pass
        // as below 0x80 and end the loop inside a character.
        auto b = static_cast<unsigned char>(text[start]);
        if (b < 0x80 || b >= 0xC0) break;
        ++start;
    }
    return text.substr(start);
}

std::string export_text(const std::vector<std::string>& lines, size_t max_bytes) {
    size_t total = 0;
    // Counts one newline per line, one more than the join writes, so the reserve always suffices.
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

Result<std::string, std::string> save_log_export(shell::SaveDialogPort& dialog,
                                                 const std::vector<std::string>& lines,
                                                 int64_t unix_seconds) {
    return save_log_text(dialog, export_text(lines), unix_seconds);
}

Result<std::string, std::string> save_log_text(shell::SaveDialogPort& dialog,
                                               const std::string& text, int64_t unix_seconds) {
    shell::SaveDialogRequest request;
    request.default_name = export_default_name(unix_seconds);
    request.filters.push_back({"Text", {"txt", "log"}});
    auto outcome = dialog.save_file(request);
    switch (outcome.kind) {
        case shell::SaveDialogOutcome::Kind::Cancelled:
            // A cancelled dialog is the user's choice: no DesktopError is made, so no technical
            // message is logged for it.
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
    auto written = files::write_as_dir_owner(outcome.path, text);
    if (!written) {
        // The path and the cause go only into the technical message; the caller gets the fixed
        // user text.
        auto e =
            make_desktop_error(ErrorKind::FilesDamaged,
                               "журнал не сохранён в " + outcome.path + ": " + written.error());
        return unexpected(into_user_message(with_user_text(std::move(e), kExportWriteFailedText)));
    }
    return outcome.path;
}

asio::awaitable<shell::Answer> export_vpn_logs(shell::AppHandle& app,
                                               std::shared_ptr<XrayState> state) {
    auto lines = get_vpn_logs(*state);
    if (lines.empty()) co_return shell::Answer::failure(std::string(kNoLogsText));
    // The job keeps a raw pointer to the dialog, so it must stay alive until the job has ended.
    auto* dialog = &app.save_dialog();
    auto shared_lines = std::make_shared<std::vector<std::string>>(std::move(lines));
    auto save_job = [dialog, shared_lines] {
        return save_log_export(*dialog, *shared_lines, clock().wall_seconds());
    };
    auto pending = app.runtime().blocking(std::move(save_job));
    auto job = co_await std::move(pending);
    // Two failures are unwrapped in turn: here the job itself crashed, below the save reported its
    // own error or a cancel.
    if (!job) co_return shell::Answer::failure(worker_crash_message(kJobExport, job.error()));
    auto saved = std::move(job).value();
    if (!saved) co_return shell::Answer::failure(std::move(saved).error());
    co_return shell::Answer::success(std::move(saved).value());
}

asio::awaitable<shell::Answer> get_vpn_log_export(shell::AppHandle& app,
                                                  std::shared_ptr<XrayState> state) {
    // The lines are copied under the lock first; only the joining and cutting, which can be large,
    // go to the pool.
    auto lines = std::make_shared<std::vector<std::string>>(get_vpn_logs(*state));
    if (lines->empty()) co_return shell::Answer::failure(std::string(kNoLogsText));
    auto pending = app.runtime().blocking([lines] { return export_text(*lines); });
    auto job = co_await std::move(pending);
    if (!job) co_return shell::Answer::failure(worker_crash_message(kJobExport, job.error()));
    co_return shell::Answer::success(std::move(job).value());
}

}  // namespace pelbux
