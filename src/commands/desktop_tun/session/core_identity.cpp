#include "commands/desktop_tun/session/core_identity.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "commands/desktop_tun/config/core_sockets.hpp"
#include "common/private_dir.hpp"
#include "common/test_hooks.hpp"
#include "common/text.hpp"
#include "pelbux/engine_settings.hpp"

namespace pelbux::session {
namespace {

struct PasswdEntry {
    uid_t uid;
    gid_t gid;
};

std::optional<PasswdEntry> passwd_entry(const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    return PasswdEntry{pw.pw_uid, pw.pw_gid};
}

// The first of what the core must reach that uid:gid cannot: the program (run), the asset
// directory (enter), the TUN device (read and write: a machine may keep it root's). A child
// takes that identity (raw system calls: the engine has other threads) and asks. Nothing when
// all are reachable.
std::optional<std::string> unreachable_as(uid_t uid, gid_t gid, const std::string& program,
                                          const std::string& assets) {
    const std::pair<const char*, int> wanted[] = {
        {program.c_str(), X_OK}, {assets.c_str(), X_OK}, {"/dev/net/tun", R_OK | W_OK}};
    const pid_t pid = ::fork();
    if (pid < 0) return "fork: " + text::os_error_text(errno);
    if (pid == 0) {
        gid_t groups[1] = {gid};
        if (::syscall(SYS_setgroups, 1, groups) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0)
            ::_exit(100);
        for (int i = 0; i < 3; ++i) {
            if (::access(wanted[i].first, wanted[i].second) != 0) ::_exit(1 + i);
        }
        ::_exit(0);
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return "waitpid: " + text::os_error_text(errno);
    }
    if (!WIFEXITED(raw)) return std::string("проверка прервана");
    const int code = WEXITSTATUS(raw);
    if (code == 0) return std::nullopt;
    if (code >= 1 && code <= 3) return std::string("нет доступа к ") + wanted[code - 1].first;
    return std::string("не удалось стать этим пользователем");
}

DesktopError files_error(const std::string& path, const std::string& why) {
    return make_error(ErrorKind::FilesDamaged, "файлы ядра " + path + ": " + why);
}

// Gives the entry name in dir this owner and mode, reached without following a link.
std::optional<std::string> give(int dir_fd, const std::string& name, int flags, uid_t uid, gid_t gid,
                                mode_t mode) {
    const int fd = ::openat(dir_fd, name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return name + ": " + text::os_error_text(errno);
    std::optional<std::string> why;
    if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, mode) != 0) why = name + ": " + text::os_error_text(errno);
    ::close(fd);
    return why;
}

}  // namespace

std::string wanted_core_user() {
    if (const auto* hooks = test_hooks::installed()) {
        if (!hooks->core_user) return {};
        return hooks->core_user().value_or(std::string());
    }
    return std::string(settings::kCoreUser);
}

CoreIdentity core_identity(const std::string& program, const std::string& assets) {
    CoreIdentity who;
    who.confined = ::geteuid() == 0;
    who.user = wanted_core_user();
    if (!who.confined || who.user.empty()) return who;
    auto entry = passwd_entry(who.user);
    if (!entry) {
        who.fallback = "нет системного пользователя " + who.user;
        return who;
    }
    if (entry->uid == 0) {
        who.fallback = "пользователь " + who.user + " — это root";
        return who;
    }
    if (auto why = unreachable_as(entry->uid, entry->gid, program, assets)) {
        who.fallback = "пользователь " + who.user + ": " + *why;
        return who;
    }
    who.uid = entry->uid;
    who.gid = entry->gid;
    return who;
}

Result<void, DesktopError> hand_core_files(const CoreIdentity& who, const std::string& config_path) {
    if (!who.confined) return {};
    const size_t slash = config_path.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == config_path.size())
        return unexpected(files_error(config_path, "не путь файла в каталоге"));
    const std::string dir_path = config_path.substr(0, slash);
    auto dir = files::PrivateDir::open(dir_path);
    if (!who.uid) {
        // Root's uid reaches the files as they were written, root's alone; only the socket
        // directory an earlier core's user was given comes back to root. A directory that is no
        // private one of root's holds nothing of an earlier start to take back.
        if (!dir) return {};
        const std::string sockets(config::kCoreSocketDir);
        struct stat st {};
        if (::fstatat(dir->fd(), sockets.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != 0) {
            if (auto why = give(dir->fd(), sockets, O_DIRECTORY, 0, 0, 0700))
                return unexpected(files_error(dir_path, *why));
        }
        if (::fchown(dir->fd(), 0, 0) != 0 || ::fchmod(dir->fd(), 0700) != 0)
            return unexpected(files_error(dir_path, text::os_error_text(errno)));
        return {};
    }
    if (!dir) return unexpected(files_error(dir_path, dir.error()));
    const uid_t uid = *who.uid;
    const gid_t gid = who.gid;
    // The configuration first, while the directory is still root's alone.
    if (auto why = give(dir->fd(), config_path.substr(slash + 1), 0, 0, gid, 0640))
        return unexpected(files_error(dir_path, *why));
    if (auto why = give(dir->fd(), std::string(config::kCoreSocketDir), O_DIRECTORY, uid, gid, 0700))
        return unexpected(files_error(dir_path, *why));
    if (::fchown(dir->fd(), 0, gid) != 0 || ::fchmod(dir->fd(), 0710) != 0)
        return unexpected(files_error(dir_path, text::os_error_text(errno)));
    return {};
}

std::optional<process::Confinement> core_confinement(const CoreIdentity& who,
                                                     const std::string& config_path) {
    if (!who.confined) return std::nullopt;
    process::Confinement c;
    c.capabilities = kCoreCapabilities;
    if (who.uid) {
        c.uid = who.uid;
        c.gid = who.gid;
        c.groups = {who.gid};
    }
    c.must_read = {config_path};
    return c;
}

}  // namespace pelbux::session
