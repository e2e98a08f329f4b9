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
    // Opens http and https links; anything else is refused before GIO sees it. As root the
    // link goes to xdg-open run as the desktop user.
    Result<void, std::string> open_url(const std::string& url) override;

private:
    static Result<void, std::string> open_as_desktop_user(const std::string& url);
};

}  // namespace pelbux::shell::gtk
