#include "commands/vpn/update_commands.hpp"

#include "pelbux/settings.hpp"

namespace pelbux {
namespace {

bool host_matches(std::string_view url, std::string_view host) {
    std::string base = "https://";
    base.append(host);
    return url.starts_with(base + "/") || url.starts_with(base + ":");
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
        bool listed = false;
        for (auto host : settings::kUpdateHosts) {
            if (host_matches(url, host)) {
                listed = true;
                break;
            }
        }
        if (!listed) {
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
