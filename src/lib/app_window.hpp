// The set-up hook, the second-start hand-over and the window helpers.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/app_handle.hpp"

namespace pelbux {

inline constexpr const char* kMainWindowLabel = "main";

// The label of the window "main" when it exists.
std::optional<std::string> main_window(shell::AppHandle& app);
// Shows the window "main" and then gives it the focus, ignoring failures of either.
void show_and_focus_main(shell::AppHandle& app);

void handle_second_instance(shell::AppHandle& app, const std::vector<std::string>& argv,
                            const std::string& cwd);

void setup_app(shell::AppHandle& app);

shell::WindowEventResponse on_window_event(shell::AppHandle& app, const std::string& window_label,
                                           shell::WindowEvent event);

}  // namespace pelbux
