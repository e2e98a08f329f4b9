// The lines of the command protocol that the driver prints and the engine's door speaks: an
// answer {"id":N,"ok":true,"value":V} or {"id":N,"ok":false,"error":TEXT} (with "kind" beside
// the text when the failure names one), and an event {"event":NAME,"payload":P}. One compact
// JSON object, without its line feed.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "shell/core/call.hpp"

namespace pelbux::headless {

std::string answer_line(const nlohmann::ordered_json& id, const shell::Answer& answer);
std::string event_line(const std::string& event, const nlohmann::json& payload);

}  // namespace pelbux::headless
