// The lines of the engine's door, the driver's protocol: a request {"id":N,"cmd":NAME,"args":V}
// is answered {"id":N,"ok":true,"value":V} or {"id":N,"ok":false,"error":TEXT}, and every event
// for the page goes out as {"event":NAME,"payload":P}. One compact JSON object a line.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/headless/protocol_lines.hpp"

namespace pelbux::engine {

// The longest request line the engine reads (without its line feed); a longer one closes the
// connection. Answers and events may be longer: the log list and the export text are.
inline constexpr size_t kMaxRequestLine = 1024 * 1024;

struct Request {
    nlohmann::ordered_json id;  // echoed as given; null when absent
    std::string cmd;
    nlohmann::json args;  // null when absent
    uid_t peer_uid = 0;   // the connection's user, as the kernel named it when it connected
};

// Nothing for a line that is not a JSON object with a text "cmd" (malformed).
std::optional<Request> parse_request(std::string_view line);

// Answers and events are written by the protocol's one writer, shared with the driver.
using headless::answer_line;
using headless::event_line;

}  // namespace pelbux::engine
