// Upper-casing of log texts beyond ASCII ("xhttp" -> "XHTTP", Cyrillic and Greek alike).
#pragma once
#include <string>
#include <string_view>

namespace pelbux::config {

// Simple (one code point to one code point) Unicode upper-casing of UTF-8 text; ill-formed
// sequences come back as U+FFFD.
std::string unicode_upper(std::string_view s);

}  // namespace pelbux::config
