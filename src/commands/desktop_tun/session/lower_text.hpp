// Lower-casing of UTF-8 text by Unicode case mapping, so that Cyrillic capitals in a program's
// error output match the lower-case phrases the engine looks for.
#pragma once
#include <string>
#include <string_view>

namespace pelbux::session {

// Every well-formed character is mapped to its lower case; ill-formed bytes are kept as they are.
std::string to_lower_unicode(std::string_view s);

}  // namespace pelbux::session
