// Domain names as the core compares them: it matches rules against the ASCII form a request
// carries ("xn--" labels) and converts no internationalised name itself, so a rule written with
// Cyrillic or other non-ASCII labels must reach it in that ASCII form.
//
// A small encoder by hand: the one well-kept library for this (libidn2) would be a new run-time
// dependency for a few dozen lines of RFC 3492.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace pelbux::config {

// RFC 3492 Punycode of a sequence of code points (without the "xn--" prefix); none on overflow.
std::optional<std::string> punycode_encode(std::u32string_view input);

// Every label of `name` that holds a non-ASCII character, lower-cased, as "xn--" plus its
// Punycode; ASCII labels, labels that hold a "*" and ill-formed UTF-8 stay as they are. The
// ideographic and full-width full stops separate labels like "." does and are written as ".".
// (Lower-casing stands in for the full IDNA mapping: no normalisation is applied.)
std::string domain_to_ascii(std::string_view name);

// Unicode lower case of UTF-8 text (one code point to one); ill-formed bytes are kept.
std::string unicode_lower(std::string_view s);

}  // namespace pelbux::config
