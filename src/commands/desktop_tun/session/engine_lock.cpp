/*
 * Takes an exclusive flock on a file in the run directory and keeps it for the process.
 * take_engine_lock returns the locked descriptor, which its caller then owns; hold_engine_lock
 * calls it at most once and stores only a refusal.
 */
#include "commands/desktop_tun/session/engine_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "commands/desktop_tun/session/config_file.hpp"
#include "common/private_dir.hpp"
#include "common/text.hpp"

namespace pelbux::session {

Result<int, std::string> take_engine_lock(const std::string& dir) {
    auto opened = files::PrivateDir::open(dir);
    if (!opened) return unexpected(std::move(opened).error());
    const std::string path = opened->path_of(kEngineLockName);
    // O_CLOEXEC keeps the descriptor out of executed programs, which could otherwise hold the lock
    // after this process ends.
    int fd = ::openat(opened->fd(), std::string(kEngineLockName).c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return unexpected(path + ": " + text::os_error_text(errno));
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return unexpected(path + " занят другой копией PELBUX");
        return unexpected(path + ": flock: " + text::os_error_text(e));
    }
    return fd;
}

Result<void, std::string> hold_engine_lock() {
    static std::once_flag once;
    // Empty means the lock is held. A refusal is final for this process, even if the other holder
    // exits later.
    static std::optional<std::string> refusal;
    std::call_once(once, [] {
        if (::geteuid() != 0) {
            refusal = "процесс запущен не от root";
            return;
        }
        // The descriptor is never closed: the lock lasts as long as the process.
        auto fd = take_engine_lock(run_dir());
        if (!fd) refusal = std::move(fd).error();
    });
    if (refusal) return unexpected(*refusal);
    return {};
}

}  // namespace pelbux::session
