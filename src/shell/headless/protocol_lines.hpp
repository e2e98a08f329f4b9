// The lines of the command protocol that the driver prints and the engine's door speaks: an
// answer {"id":N,"ok":true,"value":V} or {"id":N,"ok":false,"error":TEXT} (with "kind" beside
// the text when the failure names one), and an event {"event":NAME,"payload":P}. One compact
// JSON object, without its line feed.
//
// A peer the door will not serve gets one line {"refused":REASON} before its connection closes:
// "group" when its user is not in the engine's group, "busy" when the door holds all the
// connections it takes (of that user, or of everyone).
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/core/call.hpp"

namespace pelbux::headless {

inline constexpr std::string_view kRefusedKey = "refused";
inline constexpr std::string_view kRefusedNotMember = "group";
inline constexpr std::string_view kRefusedBusy = "busy";

std::string answer_line(const nlohmann::ordered_json& id, const shell::Answer& answer);
std::string event_line(const std::string& event, const nlohmann::json& payload);

}  // namespace pelbux::headless
