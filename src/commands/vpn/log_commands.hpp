// The three log commands: the combined list, clearing it, and exporting it to a file the user
// picks in the save dialog.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "commands/vpn/xray_state.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/call.hpp"

namespace pelbux {

inline constexpr size_t kExportMaxBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kJobExport = "экспорт журнала";
inline constexpr std::string_view kNoLogsText = "Нет логов для экспорта";
inline constexpr std::string_view kExportCancelledText = "Отменено";
inline constexpr std::string_view kExportWriteFailedText =
    "Не удалось сохранить файл журнала. Выберите другую папку и попробуйте снова.";

std::vector<std::string> get_vpn_logs(XrayState& state);
// The same list as the compact JSON text the page receives, made under the lock from the lines'
// kept literals.
std::string get_vpn_logs_json(XrayState& state);
void clear_vpn_logs(XrayState& state);
asio::awaitable<shell::Answer> export_vpn_logs(shell::AppHandle& app,
                                               std::shared_ptr<XrayState> state);
// The first half of the export, where the log lives: the text the file gets (export_text of the
// combined list), or "Нет логов для экспорта". The window shows the dialog and writes the file
// (save_log_text) as the desktop user.
asio::awaitable<shell::Answer> get_vpn_log_export(shell::AppHandle& app,
                                                  std::shared_ptr<XrayState> state);

// The lines joined by "\n" and, when longer than max_bytes, only the tail from the first byte
// that begins a UTF-8 character at or after the cut.
std::string export_text(const std::vector<std::string>& lines, size_t max_bytes = kExportMaxBytes);
std::string utf8_tail(std::string text, size_t max_bytes);
// "pelbux-logs-<unix seconds>.txt" (0 before 1970).
std::string export_default_name(int64_t unix_seconds);

// The blocking part of the export: dialog and write. Returns the chosen path or the failure text.
Result<std::string, std::string> save_log_export(shell::SaveDialogPort& dialog,
                                                 const std::vector<std::string>& lines,
                                                 int64_t unix_seconds);
// The same for a text already joined and cut (the answer of get_vpn_log_export).
Result<std::string, std::string> save_log_text(shell::SaveDialogPort& dialog,
                                               const std::string& text, int64_t unix_seconds);

}  // namespace pelbux
