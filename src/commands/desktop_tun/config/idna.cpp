/*
 * Converts internationalised domain names to their ASCII form and lower-cases UTF-8 text. A name
 * is decoded to code points and split into labels; each label that needs it is lower-cased and
 * passed to the Punycode encoder, and the pieces are joined with ".". Whatever cannot be converted
 * is written back unchanged rather than reported, so callers always get a text.
 */
#include "commands/desktop_tun/config/idna.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "common/text.hpp"

namespace pelbux::config {
namespace {

// The parameters of RFC 3492, section 5.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTmin = 1;
constexpr uint32_t kTmax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 0x80;
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

char digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Recomputes the bias after each encoded code point, so that the next delta takes few digits. The
// first delta is damped much harder, as it also spans the jump from 0x80 to the script in use.
// `points` must be at least 1; the caller passes handled + 1.
uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// glibc's built-in C.UTF-8 carries the Unicode case tables without a process-wide setlocale.
locale_t utf8_ctype() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

char32_t lower_of(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    const locale_t loc = utf8_ctype();
    // Without the locale only ASCII is lower-cased, and other characters pass through as they are.
    if (loc == static_cast<locale_t>(nullptr)) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_label_dot(char32_t c) { return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

}  // namespace

// Example: "bücher" first writes "bcher-". The step from 0x80 to 0xFC times 6 gives delta 744, the
// "b" before the "ü" makes it 745, and that is written as the digits "kva", giving "bcher-kva".
std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string out;
    for (char32_t c : input)
        if (c < 0x80) out.push_back(static_cast<char>(c));
    const uint32_t basic = static_cast<uint32_t>(out.size());
    if (basic > 0) out.push_back('-');
    uint32_t n = kInitialN;
    uint32_t delta = 0;
    uint32_t bias = kInitialBias;
    uint32_t handled = basic;
    while (handled < input.size()) {
        // Finds the smallest code point not yet handled. One exists, since handled is still below
        // the input's length.
        uint32_t m = kMax;
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        // Tests by division, because the product on the next line could itself wrap around.
        if ((m - n) > (kMax - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c != n) continue;
            uint32_t q = delta;
            for (uint32_t k = kBase;; k += kBase) {
                // The threshold t is bias-dependent and kept within 1 to 26. A digit below it ends
                // the number, which is how a decoder finds the end without a separator.
                const uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
                if (q < t) break;
                out.push_back(digit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            out.push_back(digit(q));
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::string unicode_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t c = 0;
        const size_t len = text::decode_utf8(s, i, c);
        if (len == 0) {
            // Copies a single ill-formed byte and resumes at the next one, so the loop always
            // advances.
            out.push_back(s[i++]);
            continue;
        }
        text::append_utf8(out, lower_of(c));
        i += len;
    }
    return out;
}

std::string domain_to_ascii(std::string_view name) {
    // The loop below advances by the decoded length without testing it for 0, so it depends on
    // this check.
    if (!text::is_valid_utf8(name)) return std::string(name);
    // Labels as code points, split at every kind of full stop.
    std::vector<std::u32string> labels(1);
    // Empty labels are kept, so the trailing dot of "a." survives.
    for (size_t i = 0; i < name.size();) {
        char32_t c = 0;
        const size_t len = text::decode_utf8(name, i, c);
        i += len;
        if (is_label_dot(c)) {
            labels.emplace_back();
        } else {
            labels.back().push_back(c);
        }
    }
    std::string out;
    for (size_t l = 0; l < labels.size(); ++l) {
        if (l) out.push_back('.');
        const std::u32string& label = labels[l];
        bool ascii = true;
        bool wildcard = false;
        for (char32_t c : label) {
            ascii = ascii && c < 0x80;
            wildcard = wildcard || c == U'*';
        }
        if (!ascii && !wildcard) {
            std::u32string lower;
            for (char32_t c : label) lower.push_back(lower_of(c));
            // "Пример.com" becomes "xn--e1afmkfd.com". On overflow control falls through and the
            // label is written in its original case.
            if (auto code = punycode_encode(lower)) {
                out += "xn--" + *code;
                continue;
            }
        }
        for (char32_t c : label) text::append_utf8(out, c);
    }
    return out;
}

}  // namespace pelbux::config
