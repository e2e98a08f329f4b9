// Opening links in the user's default application through GIO (never through a shell).
#pragma once
#include <string>
#include <string_view>

#include "shell/core/ports.hpp"

namespace pelbux::shell::gtk {

// The lower-case scheme of a URL ("https"), or empty when the text has no valid scheme.
std::string url_scheme(std::string_view url);

class GioOpener final : public OpenerPort {
public:
    // Opens http and https links; anything else is refused before GIO sees it.
    Result<void, std::string> open_url(const std::string& url) override;
};

}  // namespace pelbux::shell::gtk
