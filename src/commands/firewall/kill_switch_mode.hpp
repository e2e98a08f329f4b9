// The three kill-switch modes, named exactly as the page and the file name them.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelbux {

enum class KillSwitchMode : uint8_t { Off = 0, Standard = 1, Lockdown = 2 };

// Exact, case-sensitive: "off", "standard", "lockdown"; any other text is not a mode.
std::optional<KillSwitchMode> parse_kill_switch_mode(std::string_view text);
std::string_view kill_switch_mode_name(KillSwitchMode mode);

}  // namespace pelbux
