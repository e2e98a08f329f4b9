// The parts of one line of the core's log, as its logger writes them:
//   "2026/03/27 10:00:00.123456 [Info] [3062622398] transport/internet/tcp: dialing TCP to ..."
// (the time stamp, the level, the request id when the line belongs to a request, then the
// component that printed it and its message). Only the component prefix tells the core's own
// words from text a request carries into a message (a queried name, a sniffed host).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelbux {

struct CoreLineParts {
    bool stamped = false;               // began with the core's time stamp
    std::optional<uint64_t> request;    // "[ID]" after the level
    std::string_view component;         // e.g. "transport/internet/tcp"; empty when none
    std::string_view message;           // the text after "component: "
};

// True when the line begins with the core's time stamp, "YYYY/MM/DD HH:MM:SS" (fraction
// optional): every line the core's logger writes does; a line without it is the rest of the one
// before, cut by a line break inside a message.
bool starts_with_core_stamp(std::string_view line);

// The line's parts. The time stamp is optional (the lines of tests and of a captured log may go
// without); a line needs its "[Level]" and a component to have one.
CoreLineParts core_line_parts(std::string_view line);

// Components whose lines are evidence of the path's failures: the transports, the proxies and
// the outbound handler. Not the resolver, the dispatcher or the router, whose messages name
// what a local program asked for.
bool is_evidence_component(std::string_view component);

}  // namespace pelbux
