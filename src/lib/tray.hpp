// The tray icon: its menu, its handlers and the status text in its tooltip.
#pragma once
#include <string>
#include <string_view>

#include <asio.hpp>

#include "shell/core/app_handle.hpp"

namespace pelbux {

inline constexpr std::string_view kTrayId = "pelbux-main";
inline constexpr std::string_view kTrayDefaultTooltip = "PELBUX";

asio::awaitable<void> setup_tray(shell::AppHandle& app);
void handle_tray_click(shell::AppHandle& app, const shell::TrayClick& click);
void handle_tray_menu(shell::AppHandle& app, const std::string& item_id);
void set_tray_status(shell::AppHandle& app, std::string_view text);

}  // namespace pelbux
