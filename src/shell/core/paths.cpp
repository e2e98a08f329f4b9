/*
 * Builds the program's directories from environment variables and the location of the executable,
 * leaving a path empty when its source is unknown.
 */
#include "shell/core/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "pelbux/settings.hpp"

namespace pelbux::shell {

namespace {
// Unset and empty variables both come back as an empty string, so an empty XDG value also triggers
// the HOME fallback.
std::string env(const char* name) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once at start-up
    return v ? std::string(v) : std::string();
}
}  // namespace

std::string Paths::app_config_dir() const {
    if (config_home.empty()) return {};
    return config_home + "/" + std::string(settings::kAppId);
}

std::string Paths::app_data_dir() const {
    if (data_home.empty()) return {};
    return data_home + "/" + std::string(settings::kAppId);
}

Paths Paths::from_environment() {
    Paths p;
    std::string home = env("HOME");
    p.config_home = env("XDG_CONFIG_HOME");
    if (p.config_home.empty() && !home.empty()) p.config_home = home + "/.config";
    p.data_home = env("XDG_DATA_HOME");
    if (p.data_home.empty() && !home.empty()) p.data_home = home + "/.local/share";
    p.runtime_dir = env("XDG_RUNTIME_DIR");
    std::error_code ec;
    // With the error code overload a failed read does not throw; exe_dir and resource_dir just
    // stay empty.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) p.exe_dir = exe.parent_path().string();
    // An executable in /usr/bin gives /usr/bin/../lib/pelbux; the ".." is kept.
    p.resource_dir = p.exe_dir.empty() ? std::string() : p.exe_dir + "/../lib/pelbux";
    return p;
}

}  // namespace pelbux::shell
