// The application context compiled into the program: identity, the one window, the content
// security policy, icons, the link scheme, the external core program, the shell commands the page
// may call, and the asset table. Built once at start-up and read-only afterwards.
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/ports.hpp"

namespace pelbux::shell {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "PELBUX";
    double width = 420.0;
    double height = 680.0;
    bool create = true;
    bool center = true;
    bool resizable = false;
    bool decorations = false;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

// One compiled-in file: its path (leading "/") and its bytes as one Brotli stream.
struct Asset {
    std::string_view path;
    std::string_view brotli;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::vector<WindowConfig> windows;
    std::string frontend_dist;
    std::string dev_url;
    std::string content_security_policy;  // without the per-load nonce and script hashes
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_bin;
    RgbaImage default_window_icon;
    std::vector<std::string> deep_link_schemes;         // desktop
    std::vector<std::string> mobile_deep_link_schemes;  // not used here
    std::vector<std::string> allowed_shell_commands;    // for window "main"
    std::span<const Asset> assets;
};

// The 49 shell commands the page in window "main" may call.
const std::array<std::string_view, 49>& allowed_shell_commands();
bool is_allowed_shell_command(std::string_view window_label, std::string_view command);

// The compiled-in asset table; the product links the generated table, tests and the driver an
// empty one.
std::span<const Asset> compiled_assets();

AppContext build_app_context();

}  // namespace pelbux::shell
