#include "commands/vpn/update_commands.hpp"

#include "common/text.hpp"
#include "pelbux/settings.hpp"

namespace pelbux {
namespace {

// A decimal port from 1 to 65535.
bool is_port(std::string_view p) {
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v >= 1 && v <= 65535;
}

// True when the link after "https://" names a service host as its whole authority: no user
// information (a link "https://<host>:x@elsewhere/" goes elsewhere), the host itself compared
// without regard to ASCII case, and then either a path ("/") or an explicit port followed by
// a path, a query, a fragment or nothing.
bool names_a_service_host(std::string_view url) {
    const std::string_view rest = url.substr(std::string_view("https://").size());
    const size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return false;
    const size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    bool listed = false;
    for (auto h : settings::kUpdateHosts) listed = listed || text::equals_ignore_ascii_case(host, h);
    if (!listed) return false;
    if (colon != std::string_view::npos) return is_port(authority.substr(colon + 1));
    return end != std::string_view::npos && rest[end] == '/';
}

}  // namespace

DesktopError update_error(std::string_view stage, std::string_view detail) {
    std::string message = "обновление, ";
    message.append(stage).append(": ").append(detail);
    return make_desktop_error(ErrorKind::UpdateFailed, std::move(message));
}

DesktopError check_update_link(std::string_view url) {
    std::string_view stage;
    std::string detail;
    if (!url.starts_with("https://")) {
        stage = kUpdateStageLink;
        detail = "не https: " + std::string(url);
    } else {
        if (!names_a_service_host(url)) {
            stage = kUpdateStageLink;
            detail = "недоверенный источник: " + std::string(url);
        } else {
            stage = kUpdateStagePlatform;
            detail = "автообновление не собрано для linux";
        }
    }
    std::string user =
        stage == kUpdateStageLink
            ? "Ссылка на обновление не прошла проверку. Скачайте новую версию с сайта "
            : "Автообновление на этой системе не работает. Скачайте новую версию с сайта ";
    user.append(settings::kWebSite).append(".");
    return with_user_text(update_error(stage, detail), user);
}

std::string install_update(std::string_view url) {
    return into_user_message(check_update_link(url));
}

}  // namespace pelbux
