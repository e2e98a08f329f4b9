/*
 * Converts modes to and from text; the two functions must agree on each name, because the state
 * file is written with one and read with the other.
 */
#include "commands/firewall/kill_switch_mode.hpp"

namespace pelbux {

std::optional<KillSwitchMode> parse_kill_switch_mode(std::string_view text) {
    if (text == "off") return KillSwitchMode::Off;
    if (text == "standard") return KillSwitchMode::Standard;
    if (text == "lockdown") return KillSwitchMode::Lockdown;
    return std::nullopt;
}

std::string_view kill_switch_mode_name(KillSwitchMode mode) {
    switch (mode) {
        case KillSwitchMode::Standard:
            return "standard";
        case KillSwitchMode::Lockdown:
            return "lockdown";
        case KillSwitchMode::Off:
            break;
    }
    // Off and any value outside the enum end here.
    return "off";
}

}  // namespace pelbux
