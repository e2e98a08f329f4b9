#include "shell/headless/protocol_lines.hpp"

#include "common/json_read.hpp"

namespace pelbux::headless {

using ojson = nlohmann::ordered_json;

std::string answer_line(const ojson& id, const shell::Answer& answer) {
    if (answer.ok) {
        // The value's text as the command made it (the log list comes ready as JSON text), the
        // same bytes as the whole object written at once.
        return "{\"id\":" + json_read::dump_compact(id) + ",\"ok\":true,\"value\":" +
               answer.value_text() + "}";
    }
    ojson line = ojson::object();
    line["id"] = id;
    line["ok"] = false;
    line["error"] = answer.error;
    // Only a failure with a kind has the key; every other line stays as it was.
    if (answer.kind) line["kind"] = *answer.kind;
    return json_read::dump_compact(line);
}

std::string event_line(const std::string& event, const nlohmann::json& payload) {
    ojson line = ojson::object();
    line["event"] = event;
    line["payload"] = json_read::to_ordered(payload);
    return json_read::dump_compact(line);
}

}  // namespace pelbux::headless
