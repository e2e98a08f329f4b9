#include "commands/desktop_tun/session/lower_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "common/text.hpp"

namespace pelbux::session {
namespace {

// glibc's built-in C.UTF-8 carries the Unicode case tables; a process-global setlocale would
// change every other formatting routine, so the locale object is private to this function.
locale_t utf8_ctype() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// Used only when the C library cannot give us the UTF-8 locale: ASCII and basic Cyrillic, which
// is what the engine's phrase tables contain.
char32_t lower_fallback(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 0x20;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
}

}  // namespace

std::string to_lower_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    locale_t loc = utf8_ctype();
    for (size_t i = 0; i < s.size();) {
        char32_t c = 0;
        size_t len = text::decode_utf8(s, i, c);
        if (len == 0) {
            out.push_back(s[i]);
            ++i;
            continue;
        }
        char32_t lower = loc != static_cast<locale_t>(nullptr)
                             ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc))
                             : lower_fallback(c);
        text::append_utf8(out, lower);
        i += len;
    }
    return out;
}

}  // namespace pelbux::session
