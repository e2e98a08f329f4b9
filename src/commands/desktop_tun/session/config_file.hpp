// Where the core's configuration file lives and how it is written: it holds the VLESS id and the
// probe password, and the directory is shared, so it is created owner-only under a random name
// and renamed into place.
#pragma once
#include <string>
#include <string_view>

#include "commands/desktop_tun/session/error_seam.hpp"
#include "common/result.hpp"

namespace pelbux::session {

inline constexpr std::string_view kXrayConfigName = "pelbux-xray-tun.json";

// TMPDIR when it names a directory owned by root that no one else can write to; else /tmp.
std::string temp_dir_for_config();
// The path of the configuration file in that directory.
std::string xray_config_path();

// Replaces the file at path with text, mode 0600. FilesDamaged "не записан конфиг {}: {}".
Result<void, DesktopError> write_xray_config(const std::string& path, std::string_view text);

}  // namespace pelbux::session
