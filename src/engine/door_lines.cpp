#include "engine/door_lines.hpp"

#include "common/json_read.hpp"

namespace pelbux::engine {

using ojson = nlohmann::ordered_json;

namespace {

// A failure's kind goes beside its text, as the driver writes it, where answers carry one.
template <class A>
void put_kind(ojson& line, const A& answer) {
    if constexpr (requires { answer.kind; }) {
        if (answer.kind) line["kind"] = *answer.kind;
    }
}

}  // namespace

std::optional<Request> parse_request(std::string_view line) {
    auto doc = json_read::parse(line);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto cmd = json_read::get_string(*doc, "cmd");
    if (!cmd) return std::nullopt;
    Request r;
    r.cmd = *cmd;
    if (const auto* id = json_read::member(*doc, "id")) r.id = json_read::to_ordered(*id);
    if (const auto* args = json_read::member(*doc, "args")) r.args = *args;
    return r;
}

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
    put_kind(line, answer);
    return json_read::dump_compact(line);
}

std::string event_line(const std::string& event, const nlohmann::json& payload) {
    ojson line = ojson::object();
    line["event"] = event;
    line["payload"] = json_read::to_ordered(payload);
    return json_read::dump_compact(line);
}

}  // namespace pelbux::engine
