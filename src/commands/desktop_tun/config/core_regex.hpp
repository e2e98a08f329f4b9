// Whether the proxy core will compile a routing expression. The core compiles every "regexp:"
// rule when it loads its configuration and a single refusal stops the start, so the builder
// leaves out what the core would refuse.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace pelbux::config {

// Why the core would refuse the expression, or nothing when it compiles. The core's syntax is
// RE2's; where the core's own engine and RE2 differ at the edges (the any-byte escape "\C",
// "(?<name>...)" groups) whatever either refuses is refused.
std::optional<std::string> core_regex_refusal(std::string_view expression);

}  // namespace pelbux::config
