// The update commands of this build: a link is checked against the service's hosts and then
// refused, because automatic update is not built for Linux. Nothing is ever downloaded.
#pragma once
#include <string>
#include <string_view>

#include "commands/vpn/desktop_error.hpp"

namespace pelbux {

inline constexpr std::string_view kUpdateStageLink = "проверка ссылки";
inline constexpr std::string_view kUpdateStagePlatform = "платформа";

DesktopError update_error(std::string_view stage, std::string_view detail);

// The error install_update answers for url (user text set).
DesktopError check_update_link(std::string_view url);
// install_update's failure text.
std::string install_update(std::string_view url);

inline bool cancel_update() {
    return false;
}

}  // namespace pelbux
