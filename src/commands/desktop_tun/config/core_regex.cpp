#include "commands/desktop_tun/config/core_regex.hpp"

#include <re2/re2.h>

namespace pelbux::config {
namespace {

// "\C" outside a character class; an escaped backslash before "C" is two literal characters.
bool has_any_byte_escape(std::string_view e) {
    for (size_t i = 0; i + 1 < e.size(); ++i) {
        if (e[i] != '\\') continue;
        if (e[i + 1] == 'C') return true;
        ++i;
    }
    return false;
}

}  // namespace

std::optional<std::string> core_regex_refusal(std::string_view expression) {
    if (has_any_byte_escape(expression)) return "invalid escape sequence: \\C";
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(re2::StringPiece(expression.data(), expression.size()), options);
    if (!re.ok()) return re.error();
    return std::nullopt;
}

}  // namespace pelbux::config
