// Text helpers shared by every subsystem: Unicode trimming, strict IPv4 parsing, UTF-8 decoding
// and repair, log-line escaping, the system's error texts.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelbux::text {

// Removes leading and trailing Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from UTF-8 text.
std::string_view trim(std::string_view s);

// Strict dotted quad: exactly four decimal parts 0..255, digits only, no leading zeros
// ("01" is refused), no surrounding white space. Returns the address in network order as
// four bytes.
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view s);
// The same address as a host-order 32-bit number.
std::optional<uint32_t> parse_ipv4_u32(std::string_view s);
// Between the four bytes in network order and the host-order number.
uint32_t ipv4_host_order(const std::array<uint8_t, 4>& a);
std::array<uint8_t, 4> ipv4_bytes(uint32_t host_order);
std::string format_ipv4(const std::array<uint8_t, 4>& a);
std::string format_ipv4(uint32_t host_order);

// Decodes one UTF-8 sequence at s[i] into cp; returns its length, or 0 when the bytes there are
// ill-formed (overlong, surrogate, above U+10FFFF, truncated).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
// Appends cp (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Copy of s with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string to_lower_ascii(std::string_view s);
// ASCII case-insensitive equality (host names).
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// s with every occurrence of from (not empty) replaced by to, left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// A text as one log line: line feed becomes "\\n", every other C0 control character and DEL
// "\\xHH" (two lower-case hex digits); everything else, backslashes included, stays as it is.
// A text handed in from outside can then never begin a line of its own.
std::string escape_controls(std::string_view s);
// True when s holds a C0 control character (NUL included) or DEL.
bool has_control(std::string_view s);

// The system's description of an error number; thread-safe, unlike strerror.
std::string os_error_text(int err);

}  // namespace pelbux::text
