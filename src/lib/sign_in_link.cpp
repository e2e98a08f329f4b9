/*
 * Picks a sign-in link out of a command line: the search tests each argument for the prefix, then
 * has the byte check pass the whole argument, prefix included.
 */
#include "lib/sign_in_link.hpp"

namespace pelbux {

bool is_sign_in_link_text(std::string_view link) {
    static constexpr std::string_view kPunctuation = "-._~:/?#[]@!$&'()*+,;=%";
    for (char ch : link) {
        auto c = static_cast<unsigned char>(ch);
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  (c < 0x80 && kPunctuation.find(ch) != std::string_view::npos);
        if (!ok) return false;
    }
    // An empty text passes too, since no byte fails.
    return true;
}

std::optional<std::string> find_sign_in_link(const std::vector<std::string>& argv) {
    for (const auto& arg : argv) {
        if (arg.size() < kSignInLinkPrefix.size() || !arg.starts_with(kSignInLinkPrefix)) continue;
        if (!is_sign_in_link_text(arg)) return std::nullopt;
        return arg;
    }
    return std::nullopt;
}

}  // namespace pelbux
