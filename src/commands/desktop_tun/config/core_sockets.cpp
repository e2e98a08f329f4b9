/*
 * Builds the core's socket paths by joining text, touching no file: "/run/x" and "/run/x/" both
 * give the directory "/run/x/core", while an empty run directory gives the absolute "/core".
 */
#include "commands/desktop_tun/config/core_sockets.hpp"

#include "pelbux/engine_settings.hpp"

namespace pelbux::config {

std::string core_socket_dir(const std::string& run_dir) {
    std::string dir = run_dir;
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir + std::string(kCoreSocketDir);
}

CoreSockets core_sockets(const std::string& run_dir) {
    const std::string dir = core_socket_dir(run_dir) + "/";
    return {dir + std::string(kApiSocketName), dir + std::string(kProbeSocketName)};
}

CoreSockets default_core_sockets() { return core_sockets(std::string(settings::kRunDir)); }

}  // namespace pelbux::config
