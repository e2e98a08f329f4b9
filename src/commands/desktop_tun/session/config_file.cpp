/*
 * Builds the path of the core's configuration and replaces or removes the file there; a directory
 * that PrivateDir will not open ends the write before any text goes out.
 */
#include "commands/desktop_tun/session/config_file.hpp"

#include "common/private_dir.hpp"
#include "pelbux/engine_settings.hpp"

namespace pelbux::session {

std::string run_dir() { return std::string(settings::kRunDir); }

std::string xray_config_path(const std::string& dir) {
    std::string path = dir;
    // A slash is added only when missing: "/run/x" and "/run/x/" give the same path, and an empty
    // dir gives one under "/".
    if (path.empty() || path.back() != '/') path.push_back('/');
    return path + std::string(kXrayConfigName);
}

Result<void, DesktopError> write_xray_config(const std::string& dir, std::string_view text) {
    auto failed = [&](const std::string& why) {
        return unexpected(make_error(ErrorKind::FilesDamaged,
                                     "не записан конфиг " + xray_config_path(dir) + ": " + why));
    };
    auto opened = files::PrivateDir::open(dir);
    if (!opened) return failed(opened.error());
    auto written = opened->write_file(kXrayConfigName, text);
    if (!written) return failed(written.error());
    return {};
}

void remove_xray_config(const std::string& path) { files::remove_private_file(path); }

}  // namespace pelbux::session
