/*
 * Handles text as raw bytes, decoding UTF-8 only where characters matter. One strict decoder
 * underlies trimming, validation and repair, so they agree on what is well-formed; its zero return
 * means ill-formed, and each caller decides whether to stop, refuse or substitute. IPv4 addresses
 * pass between text, four bytes and a host-order number, with the byte array as the middle form.
 * The remaining helpers treat ASCII bytes alone and leave bytes from 0x80 up as they are.
 */
#include "common/text.hpp"

#include <cstring>

namespace pelbux::text {
namespace {

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// The caller must ensure i < s.size(). On a return of 0, cp may be untouched or hold a partial
// value, so check the length first.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    char32_t min;
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would exceed U+10FFFF,
    // so they fall through to 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not rule out every bad form: E0 80 80 decodes to 0, below the
    // minimum 0x800, and ED A0 80 to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// The inverse of decode_utf8: U+20AC becomes E2 82 AC. Surrogates are not checked here, and
// decode_utf8 would refuse the bytes they produce.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string_view trim(std::string_view s) {
    // Leading: decode forward.
    size_t start = 0;
    while (start < s.size()) {
        char32_t cp = 0;
        size_t n = decode_utf8(s, start, cp);
        // An ill-formed byte counts as content and ends the trimming.
        if (n == 0 || !is_white_space(cp)) break;
        start += n;
    }
    // Trailing: step back over continuation bytes to the start of the last character.
    size_t end = s.size();
    while (end > start) {
        size_t begin = end - 1;
        // Goes back at most to a four-byte span, the longest UTF-8 sequence, and never into the
        // trimmed lead.
        while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 &&
               end - begin < 4) {
            --begin;
        }
        char32_t cp = 0;
        size_t n = decode_utf8(s, begin, cp);
        // The sequence must end exactly at end. In "a" + space + stray 0x80, the step back lands
        // on the space, whose length 1 falls short of end, so both bytes are kept.
        if (n == 0 || begin + n != end || !is_white_space(cp)) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view s) {
    std::array<uint8_t, 4> out{};
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= s.size() || s[pos] != '.') return std::nullopt;
            ++pos;
        }
        size_t begin = pos;
        unsigned value = 0;
        // Three digits at most keep value within 999. In "1234" the fourth digit is left over and
        // fails the check for a dot or for the end of the text.
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - begin < 3) {
            value = value * 10 + static_cast<unsigned>(s[pos] - '0');
            ++pos;
        }
        size_t digits = pos - begin;
        if (digits == 0 || value > 255) return std::nullopt;
        // A lone "0" passes; "00" and "01" do not.
        if (digits > 1 && s[begin] == '0') return std::nullopt;
        out[part] = static_cast<uint8_t>(value);
    }
    if (pos != s.size()) return std::nullopt;
    return out;
}

std::optional<uint32_t> parse_ipv4_u32(std::string_view s) {
    auto a = parse_ipv4(s);
    if (!a) return std::nullopt;
    return ipv4_host_order(*a);
}

uint32_t ipv4_host_order(const std::array<uint8_t, 4>& a) {
    return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | uint32_t{a[3]};
}

std::array<uint8_t, 4> ipv4_bytes(uint32_t h) {
    return {static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
            static_cast<uint8_t>(h)};
}

std::string format_ipv4(const std::array<uint8_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

std::string format_ipv4(uint32_t h) {
    return format_ipv4(ipv4_bytes(h));
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t n = decode_utf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t n = decode_utf8(s, i, cp);
        if (n == 0) {
            // U+FFFD in UTF-8. Only one byte is skipped, so decoding can pick up again at the very
            // next one; a truncated E2 82 at the end therefore yields two replacements.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    // An empty pattern matches at every position without moving pos forward, so the loop would
    // never end.
    if (from.empty()) return std::string(s);
    out.reserve(s.size());
    size_t pos = 0;
    // The search resumes after the match in the source, so inserted text is not searched again:
    // "aaa" with "aa" to "b" gives "ba".
    for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
        out.append(s.substr(pos, hit - pos));
        out.append(to);
    }
    out.append(s.substr(pos));
    return out;
}

namespace {
bool is_control(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20, escaping
    // UTF-8 text.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}
}  // namespace

std::string escape_controls(std::string_view s) {
    if (!has_control(s)) return std::string(s);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (!is_control(c)) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            auto u = static_cast<unsigned char>(c);
            out += "\\x";
            // High nibble first: 0x1B becomes \x1b.
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}

bool has_control(std::string_view s) {
    for (char c : s) {
        if (is_control(c)) return true;
    }
    return false;
}

std::string os_error_text(int err) {
    const char* d = ::strerrordesc_np(err);
    // The description is null for a number the C library does not know, hence the numeric
    // fallback.
    return d ? std::string(d) : "error " + std::to_string(err);
}

}  // namespace pelbux::text
