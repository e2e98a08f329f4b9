/*
 * Decides what a start as root may do and carries out the switch to the desktop user.
 * plan_root_start first looks for a user in the environment, and asks who owns the display only
 * when that finds none. become_desktop_user then changes the identity of the whole process in a
 * fixed order, ids before working directory and environment, and returns at the first step that
 * fails. The small helpers above them turn environment text and socket files into uids, giving
 * nothing whenever the input is doubtful.
 */
#include "lib/desktop_session.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace pelbux {
namespace {

// Ten digits at most keep v below 10^10, so the sum cannot overflow. Signs, spaces and empty text
// give nothing.
std::optional<uid_t> decimal_uid(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 10) return std::nullopt;
    unsigned long long v = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // The uid of all ones means "leave unchanged" to setresuid, so it must not pass as a user:
    // with a 32-bit uid_t, 4294967294 is accepted and 4294967295 is not.
    if (v >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(v);
}

// lstat does not follow a link, so a symlink to the user's directory does not count.
bool owned_dir(const std::string& path, uid_t uid) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool is_socket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Unlike is_socket, this looks at the name itself: a symlink to a socket has no owner here.
std::optional<uid_t> socket_owner(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return st.st_uid;
}

// The display number of a local X display name: ":N", ":N.S" or "unix:N[.S]"; nothing for a
// host name (TCP) or anything else.
std::optional<std::string> local_x_display_number(const std::string& name) {
    std::string rest;
    if (name.starts_with(":")) {
        rest = name.substr(1);
    } else if (name.starts_with("unix:")) {
        rest = name.substr(5);
    } else {
        return std::nullopt;
    }
    // For ":0.1" rest is "0.1" and number "0"; without a dot, npos makes substr take the whole
    // rest.
    const size_t dot = rest.find('.');
    std::string number = rest.substr(0, dot);
    if (number.empty() || number.size() > 6) return std::nullopt;
    for (char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return number;
}

// Reads errno, so it must be called before another call can change it.
std::string errno_step(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

}  // namespace

std::optional<DesktopUser> desktop_user_of_root_start(const EnvLookup& env) {
    std::optional<uid_t> uid = decimal_uid(env("SUDO_UID"));
    // A SUDO_UID that does not parse falls through to PKEXEC_UID, but a SUDO_UID of 0 parses and
    // ends the search on the next line.
    if (!uid) uid = decimal_uid(env("PKEXEC_UID"));
    if (!uid || *uid == 0) return std::nullopt;
    return desktop_user_of(*uid);
}

std::optional<uid_t> display_owner(const EnvLookup& env, const std::string& x11_socket_dir) {
    if (auto wayland = env("WAYLAND_DISPLAY"); wayland && !wayland->empty()) {
        std::string path = *wayland;
        if (path[0] != '/') {
            auto runtime = env("XDG_RUNTIME_DIR");
            // Without a runtime directory a relative name becomes an empty path, for which
            // socket_owner gives nothing, and DISPLAY is tried next.
            path = runtime && !runtime->empty() ? *runtime + "/" + path : std::string();
        }
        if (path.find("/../") == std::string::npos) {
            if (auto owner = socket_owner(path)) return owner;
        }
    }
    if (auto display = env("DISPLAY")) {
        if (auto number = local_x_display_number(*display)) {
            return socket_owner(x11_socket_dir + "/X" + *number);
        }
    }
    return std::nullopt;
}

RootStartPlan plan_root_start(const EnvLookup& env, const std::string& x11_socket_dir) {
    if (auto user = desktop_user_of_root_start(env)) return {RootStart::Become, std::move(user)};
    // An unknown owner is an empty optional, which does not equal 0, so it leads to Refuse.
    if (display_owner(env, x11_socket_dir) == std::optional<uid_t>(0)) return {RootStart::StayRoot, {}};
    return {RootStart::Refuse, {}};
}

Result<void, std::string> become_desktop_user(const DesktopUser& user) {
    // Looked up again now rather than taken from the record: a user just added to the
    // engine's group gets that group in this process, without a new login.
    auto fresh = desktop_user_of(user.uid);
    const DesktopUser& u = fresh ? *fresh : user;
    // Groups and gid go before the uid: once setresuid has given root up, the process may no
    // longer change them.
    if (::setgroups(u.groups.size(), u.groups.data()) != 0) return unexpected(errno_step("setgroups"));
    if (::setresgid(u.gid, u.gid, u.gid) != 0) return unexpected(errno_step("setresgid"));
    if (::setresuid(u.uid, u.uid, u.uid) != 0) return unexpected(errno_step("setresuid"));
    // Here success is the failure: setuid(0) has to be denied.
    if (::setuid(0) == 0 || ::geteuid() == 0) return unexpected(std::string("root could be taken back"));

    // Runs after the switch, so access to the home is checked as the user; a home that cannot be
    // entered leaves the process in "/".
    if (::chdir(u.home.c_str()) != 0 && ::chdir("/") != 0) return unexpected(errno_step("chdir"));
    ::setenv("HOME", u.home.c_str(), 1);
    ::setenv("USER", u.name.c_str(), 1);
    ::setenv("LOGNAME", u.name.c_str(), 1);
    // Root's own base directories (sudo keeps them, a root shell sets them) would put the
    // user's settings, autostart entry and link handler among root's files.
    for (const auto& [name, below_home] :
         {std::pair{"XDG_CONFIG_HOME", "/.config"}, std::pair{"XDG_DATA_HOME", "/.local/share"},
          std::pair{"XDG_CACHE_HOME", "/.cache"}, std::pair{"XDG_STATE_HOME", "/.local/state"}}) {
        ::setenv(name, (u.home + below_home).c_str(), 1);
    }
    const char* inherited = std::getenv("XDG_RUNTIME_DIR");
    if (!inherited || !owned_dir(inherited, u.uid)) {
        const std::string own = "/run/user/" + std::to_string(u.uid);
        if (owned_dir(own, u.uid)) {
            ::setenv("XDG_RUNTIME_DIR", own.c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    // Read again, because the block above may have replaced or removed the variable.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if ((!bus || !*bus) && runtime && is_socket(std::string(runtime) + "/bus")) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + std::string(runtime) + "/bus").c_str(), 1);
    }
    return {};
}

}  // namespace pelbux
