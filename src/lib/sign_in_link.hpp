// Sign-in links of the program's own scheme, as a second start hands them over.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelbux {

inline constexpr std::string_view kSignInLinkPrefix = "pelbux://";

// Whether every byte of link is one of the characters a sign-in link may carry (ASCII letters
// and digits and -._~:/?#[]@!$&'()*+,;=%).
bool is_sign_in_link_text(std::string_view link);

// The first argument that begins with the scheme prefix (byte for byte), when all its characters
// are allowed; a rejected first link ends the search, later arguments are never tried.
std::optional<std::string> find_sign_in_link(const std::vector<std::string>& argv);

}  // namespace pelbux
