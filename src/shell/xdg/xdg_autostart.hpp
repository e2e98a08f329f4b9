// Launch at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<app id>.desktop.
// Needs no display, so the headless driver uses this same manager.
#pragma once
#include <string>
#include <vector>

#include "common/home_files.hpp"
#include "shell/core/ports.hpp"

namespace pelbux::shell::xdg {

class XdgAutostart final : public AutostartPort {
public:
    // config_home: the XDG configuration directory (may be empty when none is known, then every
    // operation fails with a text). exe: the program the entry starts; empty means the running
    // executable.
    XdgAutostart(std::string config_home, std::string app_id, std::string exe = {});

    Result<void, std::string> enable() override;
    Result<void, std::string> disable() override;
    Result<bool, std::string> is_enabled() override;

    // Where the entry lives (empty when config_home is empty).
    std::string entry_path() const;
    // The entry's text for the program at exe.
    static Result<std::string, std::string> entry_text(const std::string& exe);

private:
    std::optional<files::HomeFiles> files_;  // nothing: no configuration directory is known
    std::vector<std::string> dirs_;          // below the files' base, to the autostart directory
    std::string app_id_;
    std::string exe_;
};

}  // namespace pelbux::shell::xdg
