#include "commands/desktop_tun/session/core_socket_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "common/private_dir.hpp"

namespace pelbux::session {
namespace {

DesktopError socket_dir_error(const std::string& path, const std::string& why) {
    return make_error(ErrorKind::FilesDamaged, "каталог сокетов ядра " + path + ": " + why);
}

// Removes name in dir when it is there; the reason when it is there and stays.
std::optional<std::string> remove_leftover(const files::PrivateDir& dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (::unlinkat(dir.fd(), name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
    return "не удалён " + name + ": " + std::generic_category().message(errno);
}

Result<void, DesktopError> clear_one(const std::string& path) {
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return unexpected(socket_dir_error(path, "путь длиннее, чем вмещает адрес Unix-сокета"));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size())
        return unexpected(socket_dir_error(path, "не абсолютный путь сокета"));
    const std::string dir_path = slash == 0 ? std::string("/") : path.substr(0, slash);
    auto dir = files::PrivateDir::open(dir_path);
    if (!dir) return unexpected(socket_dir_error(dir_path, dir.error()));
    const std::string name = path.substr(slash + 1);
    for (const std::string& leftover : {name, name + ".lock"}) {
        if (auto why = remove_leftover(*dir, leftover)) return unexpected(socket_dir_error(dir_path, *why));
    }
    return {};
}

}  // namespace

Result<void, DesktopError> clear_core_sockets(const config::CoreSockets& sockets) {
    for (const std::string* path : {&sockets.api, &sockets.probe}) {
        if (auto done = clear_one(*path); !done) return done;
    }
    return {};
}

}  // namespace pelbux::session
