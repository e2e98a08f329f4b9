// The log export in the window: the engine keeps the session log, the window asks it for the
// lines and writes the file itself, as the user, where the user chose in the save dialog.
#pragma once
#include <optional>
#include <string>

#include <asio.hpp>

#include "lib/command_args.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/call.hpp"

namespace pelbux {

// How long the export waits for the engine's lines (at most the log's few megabytes).
inline constexpr std::chrono::seconds kLogFetchBudget{30};

// export_vpn_logs: with an engine link the text comes from the engine's get_vpn_log_export (its
// failure, such as no engine, is the export's answer); without one from the process's own log.
// locale: the page's language, which names the dialog's filter.
asio::awaitable<shell::Answer> export_logs_body(shell::AppHandle& app, CommandArgs args,
                                                std::optional<std::string> locale);

}  // namespace pelbux
