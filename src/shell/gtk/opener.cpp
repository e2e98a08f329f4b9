/*
 * Checks a link and hands it to the desktop's default application. open_url() relies on
 * url_scheme() to admit only http and https, then rejects malformed text, and only then calls GIO;
 * the page bridge uses url_scheme() too, to recognise its own page.
 */
#include "shell/gtk/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>


namespace pelbux::shell::gtk {

std::string url_scheme(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme(url.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
    for (char& c : scheme) {
        auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
        c = static_cast<char>(std::tolower(u));
    }
    return scheme;
}

Result<void, std::string> GioOpener::open_url(const std::string& url) {
    std::string scheme = url_scheme(url);
    if (scheme != "http" && scheme != "https") {
        return unexpected("refusing to open a link of scheme \"" + scheme + "\"");
    }
    // Control characters and spaces are never part of a link the page means to open.
    if (std::any_of(url.begin(), url.end(),
                    [](unsigned char c) { return c <= 0x20 || c == 0x7f; }) ||
        !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        return unexpected(std::string("invalid link"));
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        // The message belongs to err, so it is copied before err is freed.
        std::string why = err ? err->message : "no application for the link";
        if (err) g_error_free(err);
        return unexpected(why);
    }
    return {};
}

}  // namespace pelbux::shell::gtk
