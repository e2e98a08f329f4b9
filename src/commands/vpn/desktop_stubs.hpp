// Answers of the commands that exist for the shared page's mobile build: fixed values on the
// desktop, without reading or changing anything.
#pragma once
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelbux {

inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kLanShareMobileOnly =
    "Раздача доступна только в мобильном приложении";
inline constexpr std::string_view kNotSupportedOnDesktop = "Not supported on desktop";

// {"opened":false,"vendor":"","screen":"","manufacturer":"","model":""} in that order.
nlohmann::ordered_json oem_autostart_settings();

}  // namespace pelbux
