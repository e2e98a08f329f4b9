// Text helpers shared by every subsystem: Unicode trimming, strict IPv4 parsing, UTF-8 repair.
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
std::string format_ipv4(const std::array<uint8_t, 4>& a);
std::string format_ipv4(uint32_t host_order);

// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Copy of s with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string to_lower_ascii(std::string_view s);

}  // namespace pelbux::text
