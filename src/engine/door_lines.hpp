// The lines of the engine's door, the driver's protocol: a request {"id":N,"cmd":NAME,"args":V}
// is answered {"id":N,"ok":true,"value":V} or {"id":N,"ok":false,"error":TEXT}, and every event
// for the page goes out as {"event":NAME,"payload":P}. One compact JSON object a line.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/core/call.hpp"

namespace pelbux::engine {

// The longest request line the engine reads (without its line feed); a longer one closes the
// connection. Answers and events may be longer: the log list and the export text are.
inline constexpr size_t kMaxRequestLine = 1024 * 1024;

struct Request {
    nlohmann::ordered_json id;  // echoed as given; null when absent
    std::string cmd;
    nlohmann::json args;  // null when absent
};

// Nothing for a line that is not a JSON object with a text "cmd" (malformed).
std::optional<Request> parse_request(std::string_view line);

// The one writer of answers: every answer line is made here ({"id","ok","error","kind"} for a
// failure that names its kind).
std::string answer_line(const nlohmann::ordered_json& id, const shell::Answer& answer);
std::string event_line(const std::string& event, const nlohmann::json& payload);

}  // namespace pelbux::engine
