/*
 * Parses one request line into a Request; the line itself cannot set peer_uid, which stays 0 here,
 * root's uid, until a caller fills it in.
 */
#include "engine/door_lines.hpp"

#include "common/json_read.hpp"

namespace pelbux::engine {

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

}  // namespace pelbux::engine
