// Where the core's configuration file lives and how it is written: it holds the VLESS id and the
// probe password, so it goes into the root-only run directory, reached through the checked
// directory's descriptor, created owner-only under a random name and renamed into place.
#pragma once
#include <string>
#include <string_view>

#include "commands/desktop_tun/session/error_seam.hpp"
#include "common/result.hpp"

namespace pelbux::session {

inline constexpr std::string_view kXrayConfigName = "pelbux-xray-tun.json";

// The root-only run directory of this build (/run/pelbux unless the builder chose another).
std::string run_dir();
// The path of the configuration file in dir.
std::string xray_config_path(const std::string& dir = run_dir());

// Replaces the configuration file in dir with text, mode 0600, after checking the directory (see
// files::PrivateDir); a directory that fails the checks gets nothing written. FilesDamaged
// "не записан конфиг {path}: {reason}".
Result<void, DesktopError> write_xray_config(const std::string& dir, std::string_view text);
// Removes the file at path through its checked directory.
void remove_xray_config(const std::string& path);

}  // namespace pelbux::session
