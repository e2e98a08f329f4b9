/*
 * Holds the fixed list of shell commands open to the page and answers whether a given window may
 * call one. Permission needs both the window label "main" and an exact, case-sensitive match of
 * the full name, prefix included. Everything else is refused, so a new shell command stays closed
 * until its name is added here.
 */
#include <algorithm>

#include "shell/core/app_context.hpp"

namespace pelbux::shell {

// The array size is part of the type and must follow the list: a surplus name does not compile,
// while a missing one leaves an empty entry at the end that would match an empty command name. The
// array is static, so the returned reference stays valid.
const std::array<std::string_view, 49>& allowed_shell_commands() {
    static constexpr std::array<std::string_view, 49> kAllowed = {
        "plugin:deep-link|get_current",
        "plugin:event|emit",
        "plugin:event|emit_to",
        "plugin:event|listen",
        "plugin:event|unlisten",
        "plugin:shell|open",
        "plugin:tray|get_by_id",
        "plugin:tray|new",
        "plugin:tray|remove_by_id",
        "plugin:tray|set_icon",
        "plugin:tray|set_icon_as_template",
        "plugin:tray|set_menu",
        "plugin:tray|set_show_menu_on_left_click",
        "plugin:tray|set_temp_dir_path",
        "plugin:tray|set_title",
        "plugin:tray|set_tooltip",
        "plugin:tray|set_visible",
        "plugin:window|available_monitors",
        "plugin:window|close",
        "plugin:window|current_monitor",
        "plugin:window|cursor_position",
        "plugin:window|get_all_windows",
        "plugin:window|hide",
        "plugin:window|inner_position",
        "plugin:window|inner_size",
        "plugin:window|internal_toggle_maximize",
        "plugin:window|is_always_on_top",
        "plugin:window|is_closable",
        "plugin:window|is_decorated",
        "plugin:window|is_enabled",
        "plugin:window|is_focused",
        "plugin:window|is_fullscreen",
        "plugin:window|is_maximizable",
        "plugin:window|is_maximized",
        "plugin:window|is_minimizable",
        "plugin:window|is_minimized",
        "plugin:window|is_resizable",
        "plugin:window|is_visible",
        "plugin:window|minimize",
        "plugin:window|monitor_from_point",
        "plugin:window|outer_position",
        "plugin:window|outer_size",
        "plugin:window|primary_monitor",
        "plugin:window|scale_factor",
        "plugin:window|set_focus",
        "plugin:window|show",
        "plugin:window|start_dragging",
        "plugin:window|theme",
        "plugin:window|title",
    };
    return kAllowed;
}

// For "main", "plugin:window|show" passes and "plugin:window|set_title" does not; under another
// label both are refused before the list is searched. The search is linear, so the order of the
// names does not matter.
bool is_allowed_shell_command(std::string_view window_label, std::string_view command) {
    if (window_label != "main") return false;
    const auto& all = allowed_shell_commands();
    return std::find(all.begin(), all.end(), command) != all.end();
}

}  // namespace pelbux::shell
