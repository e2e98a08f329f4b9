#include "shell/core/app_context.hpp"

#include <cmath>

#include "pelbux/settings.hpp"
#include "shell/core/csp.hpp"

namespace pelbux::shell {
namespace {

// The default window icon, drawn at start-up rather than stored: a red shield (#E60012) on a
// transparent square, 32 x 32 RGBA.
RgbaImage default_icon() {
    RgbaImage img;
    img.width = 32;
    img.height = 32;
    img.rgba.assign(32 * 32 * 4, 0);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            double cx = x + 0.5 - 16.0;
            double cy = y + 0.5;
            // Shield: straight sides from the top to two thirds down, then a point at the bottom.
            double half = cy < 20 ? 12.0 : 12.0 * (30.0 - cy) / 10.0;
            bool inside = cy > 3 && cy < 30 && std::fabs(cx) < half;
            if (!inside) continue;
            bool ring = std::fabs(cx) > half - 2.5 || cy < 5.5;
            uint8_t* px = &img.rgba[static_cast<size_t>(y * 32 + x) * 4];
            if (ring) {
                px[0] = 0xE6, px[1] = 0x00, px[2] = 0x12, px[3] = 0xFF;
            } else {
                px[0] = 0x3A, px[1] = 0x0A, px[2] = 0x0E, px[3] = 0xFF;
            }
        }
    }
    return img;
}

}  // namespace

AppContext build_app_context() {
    AppContext ctx;
    ctx.product_name = std::string(settings::kProductName);
    ctx.version = std::string(settings::kVersion);
    ctx.identifier = std::string(settings::kAppId);
    ctx.package_name = "pelbux-app";
    ctx.windows.push_back(WindowConfig{});
    ctx.frontend_dist = "../dist";
    ctx.dev_url = "http://127.0.0.1:1420";
    ctx.content_security_policy = base_content_security_policy();
    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.icns", "icons/icon.ico"};
    ctx.external_bin = {"bin/xray"};
    ctx.default_window_icon = default_icon();
    ctx.deep_link_schemes = {"pelbux"};
    ctx.mobile_deep_link_schemes = {"pelbux"};
    for (auto name : allowed_shell_commands()) ctx.allowed_shell_commands.emplace_back(name);
    ctx.assets = compiled_assets();
    return ctx;
}

}  // namespace pelbux::shell
