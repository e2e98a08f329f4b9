// Launch at login, driven through the shell's launch-at-login manager. Its error texts reach the
// page unchanged.
#pragma once
#include <string>
#include <string_view>

#include <asio.hpp>

#include "shell/core/app_handle.hpp"
#include "shell/core/call.hpp"

namespace pelbux {

inline constexpr std::string_view kJobAutostart = "автозапуск";

// Blocking; call on the blocking pool.
Result<void, std::string> apply_autostart(shell::AppHandle& app, bool enable);
Result<bool, std::string> autostart_enabled(shell::AppHandle& app);

asio::awaitable<shell::Answer> toggle_autostart(shell::AppHandle& app, bool enable);
asio::awaitable<shell::Answer> get_autostart_status(shell::AppHandle& app);

}  // namespace pelbux
