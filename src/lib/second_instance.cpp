/*
 * Handles a second start of the program by bringing the existing main window forward. When no main
 * window exists, main_window returns nullopt and showing is skipped.
 */
#include "lib/app_window.hpp"
#include "lib/sign_in_link.hpp"

namespace pelbux {

std::optional<std::string> main_window(shell::AppHandle& app) {
    if (!app.windows().exists(kMainWindowLabel)) return std::nullopt;
    return std::string(kMainWindowLabel);
}

void show_and_focus_main(shell::AppHandle& app) {
    auto label = main_window(app);
    if (!label) return;
    (void)app.windows().show(*label);
    (void)app.windows().focus(*label);
}

// The arguments are never logged: a link carries the sign-in token.
void handle_second_instance(shell::AppHandle& app, const std::vector<std::string>& argv,
                            const std::string& /*cwd*/) {
    // The link is emitted before the window is raised, and whether or not a main window exists.
    if (auto link = find_sign_in_link(argv)) {
        app.events().emit("deep-link-auth", shell::json(*link));
    }
    show_and_focus_main(app);
}

}  // namespace pelbux
