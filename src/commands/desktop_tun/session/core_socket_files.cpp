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
std::optional<std::string> remove_leftover(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
    return "не удалён " + name + ": " + std::generic_category().message(errno);
}

Result<void, DesktopError> clear_one(const std::string& path) {
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return unexpected(socket_dir_error(path, "путь длиннее, чем вмещает адрес Unix-сокета"));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size())
        return unexpected(socket_dir_error(path, "не абсолютный путь сокета"));
    const std::string dir_path = slash == 0 ? std::string("/") : path.substr(0, slash);
    // Root's own when the core runs as root's uid, else the core's user's (or that of an earlier
    // core's user: the start gives it to the one that runs next). The directory above it is
    // checked as a private directory: only root makes or changes what it holds. This one must
    // be open to nobody but its owner.
    const size_t up = dir_path.rfind('/');
    if (up == std::string::npos || up == 0 || up + 1 == dir_path.size())
        return unexpected(socket_dir_error(path, "не абсолютный путь сокета"));
    auto parent = files::PrivateDir::open(dir_path.substr(0, up));
    if (!parent) return unexpected(socket_dir_error(dir_path, parent.error()));
    const std::string leaf = dir_path.substr(up + 1);
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent->fd(), leaf.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(parent->fd(), leaf.c_str(), 0700) != 0 && errno != EEXIST)
            return unexpected(socket_dir_error(dir_path, std::generic_category().message(errno)));
        fd = ::openat(parent->fd(), leaf.c_str(), kDirFlags);
    }
    if (fd < 0)
        return unexpected(socket_dir_error(dir_path, errno == ELOOP || errno == ENOTDIR
                                                         ? "не каталог (ссылка или файл)"
                                                         : std::generic_category().message(errno)));
    struct stat st {};
    std::optional<std::string> bad;
    if (::fstat(fd, &st) != 0) {
        bad = std::generic_category().message(errno);
    } else if ((st.st_mode & 077) != 0) {
        bad = "открыт другим (режим " + std::to_string(st.st_mode & 0777) + ")";
    }
    const std::string name = path.substr(slash + 1);
    for (const std::string& leftover : {name, name + ".lock"}) {
        if (bad) break;
        bad = remove_leftover(fd, leftover);
    }
    ::close(fd);
    if (bad) return unexpected(socket_dir_error(dir_path, *bad));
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
