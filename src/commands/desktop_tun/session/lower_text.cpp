#include "commands/desktop_tun/session/lower_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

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

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes one well-formed character at s[i]; returns its length, or 0 for an ill-formed byte.
size_t decode(std::string_view s, size_t i, char32_t& c) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b0 = b(i);
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    size_t len = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b(i + k) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string to_lower_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    locale_t loc = utf8_ctype();
    for (size_t i = 0; i < s.size();) {
        char32_t c = 0;
        size_t len = decode(s, i, c);
        if (len == 0) {
            out.push_back(s[i]);
            ++i;
            continue;
        }
        char32_t lower = loc != static_cast<locale_t>(nullptr)
                             ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc))
                             : lower_fallback(c);
        append_utf8(out, lower);
        i += len;
    }
    return out;
}

}  // namespace pelbux::session
