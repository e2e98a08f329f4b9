#include "shell/core/csp.hpp"

#include "pelbux/settings.hpp"

namespace pelbux::shell {

std::string base_content_security_policy() {
    std::string connect = "connect-src 'self'";
    for (std::string_view base : settings::kApiBases) {
        connect += ' ';
        connect += base;
    }
    connect += " https://";
    connect += settings::kWebSite;
    // No <base> may re-point the page's relative URLs, and no form may post anywhere: the page
    // has neither, so both are closed outright rather than left to default-src.
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " + connect +
           "; img-src 'self' data:; font-src 'self' data:; base-uri 'none'; form-action 'none'";
}

std::string page_content_security_policy(std::string_view base, std::string_view style_nonce,
                                         const std::vector<std::string>& script_hashes) {
    std::string out;
    std::string_view rest = base;
    while (!rest.empty()) {
        size_t end = rest.find(';');
        std::string_view directive = rest.substr(0, end);
        while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
        std::string d(directive);
        if (directive.starts_with("script-src")) {
            for (const auto& h : script_hashes) d += " '" + h + "'";
        } else if (directive.starts_with("style-src") && !style_nonce.empty()) {
            d += " 'nonce-" + std::string(style_nonce) + "'";
        }
        if (!out.empty()) out += "; ";
        out += d;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace pelbux::shell
