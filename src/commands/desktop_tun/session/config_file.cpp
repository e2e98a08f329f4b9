#include "commands/desktop_tun/session/config_file.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "common/files.hpp"

namespace pelbux::session {

std::string temp_dir_for_config() {
    const char* env = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    if (env && env[0] == '/') {
        struct stat st {};
        // Another user able to write there could swap the file under root between write and use.
        if (::stat(env, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            std::string dir(env);
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            return dir;
        }
    }
    return "/tmp";
}

std::string xray_config_path() {
    std::string dir = temp_dir_for_config();
    if (dir.back() != '/') dir.push_back('/');
    return dir + std::string(kXrayConfigName);
}

Result<void, DesktopError> write_xray_config(const std::string& path, std::string_view text) {
    auto written = files::write_atomic_owner_only(path, text);
    if (!written) {
        return unexpected(make_error(ErrorKind::FilesDamaged,
                                     "не записан конфиг " + path + ": " + written.error()));
    }
    return {};
}

}  // namespace pelbux::session
