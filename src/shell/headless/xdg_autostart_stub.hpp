// A minimal launch-at-login manager for the recording shell: one XDG autostart entry under
// $XDG_CONFIG_HOME/autostart/<application id>.desktop. The desktop integration's manager takes
// its place once it is wired in.
#pragma once
#include <string>

#include "shell/core/ports.hpp"

namespace pelbux::headless {

class XdgAutostartStub final : public shell::AutostartPort {
  public:
    XdgAutostartStub(std::string config_home, std::string app_id, std::string exec_path);
    Result<void, std::string> enable() override;
    Result<void, std::string> disable() override;
    Result<bool, std::string> is_enabled() override;

    std::string entry_path() const;

  private:
    std::string config_home_;
    std::string app_id_;
    std::string exec_path_;
};

}  // namespace pelbux::headless
