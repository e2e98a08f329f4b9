// The content security policy sent with the page.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace pelbux::shell {

// The policy without per-load additions: default-src, script-src, style-src, connect-src (self
// plus the build's API bases and the service's web site as an https origin), img-src, font-src,
// base-uri 'none' and form-action 'none'.
std::string base_content_security_policy();

// The policy of one page load: the script sources get the hashes of the shell's own start-up
// scripts ("sha256-…" values) and the style sources a fresh nonce. A nonce in style-src makes
// the browser ignore 'unsafe-inline' for style elements.
std::string page_content_security_policy(std::string_view base, std::string_view style_nonce,
                                         const std::vector<std::string>& script_hashes);

}  // namespace pelbux::shell
