#include "lib/tray.hpp"

#include "common/text.hpp"
#include "lib/app_window.hpp"
#include "lib/exit_steps.hpp"

namespace pelbux {

asio::awaitable<void> setup_tray(shell::AppHandle& app) {
    shell::TrayIconSpec spec;
    spec.id = std::string(kTrayId);
    spec.tooltip = std::string(kTrayDefaultTooltip);
    spec.menu = {{"show", "Открыть", true}, {"quit", "Выйти", true}};
    const auto& icon = app.context().default_window_icon;
    if (icon.width && icon.height && !icon.rgba.empty()) spec.icon = icon;
    spec.on_menu = [&app](const std::string& id) { handle_tray_menu(app, id); };
    spec.on_click = [&app](const shell::TrayClick& click) { handle_tray_click(app, click); };
    // The port marshals the creation to the main thread and waits for it; that wait is short
    // but must not hold a worker, so it runs on the blocking pool. A failure leaves the client
    // without a tray, silently.
    auto* tray = &app.tray();
    auto shared_spec = std::make_shared<shell::TrayIconSpec>(std::move(spec));
    auto create_job = [tray, shared_spec] { return tray->create(std::move(*shared_spec)); };
    auto pending = app.runtime().blocking(std::move(create_job));
    (void)co_await std::move(pending);
}

void handle_tray_click(shell::AppHandle& app, const shell::TrayClick& click) {
    if (click.button == shell::TrayClick::Button::Left &&
        click.state == shell::TrayClick::State::Up) {
        show_and_focus_main(app);
    }
}

void handle_tray_menu(shell::AppHandle& app, const std::string& item_id) {
    if (item_id == "show") {
        show_and_focus_main(app);
    } else if (item_id == "quit") {
        quit_steps(app);
        app.exit().exit(0);
    }
}

void set_tray_status(shell::AppHandle& app, std::string_view text) {
    const std::string id(kTrayId);
    if (!app.tray().exists(id)) return;
    std::string_view trimmed = text::trim(text);
    std::string tooltip(trimmed.empty() ? kTrayDefaultTooltip : trimmed);
    (void)app.tray().set_tooltip(id, tooltip);
}

}  // namespace pelbux
