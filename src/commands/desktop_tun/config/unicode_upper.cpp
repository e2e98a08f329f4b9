#include "commands/desktop_tun/config/unicode_upper.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "common/text.hpp"

namespace pelbux::config {
namespace {

// The case tables come from glibc's built-in C.UTF-8 locale (no locale files needed); it is
// created once and deliberately never freed.
locale_t utf8_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

char32_t upper_of(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 0x20 : cp;
    locale_t loc = utf8_locale();
    if (loc == static_cast<locale_t>(nullptr)) return cp;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

std::string unicode_upper(std::string_view input) {
    // Ill-formed bytes become U+FFFD first, so every step below decodes a whole character.
    const std::string s = text::sanitize_utf8(input);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const size_t len = text::decode_utf8(s, i, cp);
        text::append_utf8(out, upper_of(cp));
        i += len;
    }
    return out;
}

}  // namespace pelbux::config
