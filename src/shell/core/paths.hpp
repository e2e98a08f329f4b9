// Where the program keeps its files, resolved once at start-up from the XDG variables.
#pragma once
#include <string>

namespace pelbux::shell {

struct Paths {
    std::string config_home;  // $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is known
    std::string data_home;    // $XDG_DATA_HOME, else $HOME/.local/share
    std::string runtime_dir;  // $XDG_RUNTIME_DIR, else empty
    std::string exe_dir;      // directory of the running executable
    std::string resource_dir; // the application's resource directory

    // config_home joined with the application identifier; empty when config_home is empty.
    std::string app_config_dir() const;
    // data_home joined with the application identifier.
    std::string app_data_dir() const;

    static Paths from_environment();
};

}  // namespace pelbux::shell
