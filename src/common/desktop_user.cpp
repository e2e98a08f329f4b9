#include "common/desktop_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace pelbux {
namespace {

std::optional<uid_t> parse_uid(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 10) return std::nullopt;
    unsigned long long v = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(v);
}

std::optional<DesktopUser>& slot() {
    static auto* const user = new std::optional<DesktopUser>();  // leaked: read until exit
    return *user;
}

std::optional<std::string> getenv_text(const char* name) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the spawner reads it too
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::optional<DesktopUser> desktop_user_of(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    DesktopUser u;
    u.uid = uid;
    u.gid = pw.pw_gid;
    u.name = pw.pw_name ? pw.pw_name : "";
    u.home = pw.pw_dir ? pw.pw_dir : "";
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (::getgrouplist(u.name.c_str(), u.gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (::getgrouplist(u.name.c_str(), u.gid, groups.data(), &n) < 0) n = 0;
    }
    groups.resize(static_cast<size_t>(n));
    if (groups.empty()) groups.push_back(u.gid);
    u.groups = std::move(groups);
    return u;
}

std::optional<DesktopUser> find_desktop_user(const EnvLookup& env) {
    std::optional<uid_t> uid = parse_uid(env("SUDO_UID"));
    if (!uid) uid = parse_uid(env("PKEXEC_UID"));
    if (!uid) {
        auto home = env("HOME");
        struct stat st {};
        if (home && !home->empty() && (*home)[0] == '/' && ::stat(home->c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode)) {
            uid = st.st_uid;
        }
    }
    if (!uid) return std::nullopt;
    return desktop_user_of(*uid);
}

void set_desktop_user(std::optional<DesktopUser> user) { slot() = std::move(user); }

const std::optional<DesktopUser>& desktop_user() { return slot(); }

void run_as_desktop_user(process::SpawnOptions& opts) {
    if (const auto& user = desktop_user()) run_as_user(opts, *user);
}

void run_as_user(process::SpawnOptions& opts, const DesktopUser& u) {
    if (::geteuid() != 0) return;
    const DesktopUser* user = &u;
    // Root's own session needs no other identity, but the same clean environment: the process's
    // own directories are not the user's.
    if (user->uid != 0) opts.run_as = user->identity();
    opts.inherit_env = false;
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", user->home}, {"USER", user->name}, {"LOGNAME", user->name}};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                             "LANG", "LANGUAGE"}) {
        if (auto v = getenv_text(name)) env.emplace_back(name, *v);
    }
    // The user's own runtime directory (the Wayland socket and the session bus live there); the
    // process's own points at root's.
    const std::string runtime = "/run/user/" + std::to_string(user->uid);
    struct stat st {};
    if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user->uid) {
        env.emplace_back("XDG_RUNTIME_DIR", runtime);
    }
    for (auto& kv : opts.env) env.push_back(std::move(kv));
    opts.env = std::move(env);
    if (!opts.cwd) opts.cwd = "/";  // root's working directory may be closed to the user
}

}  // namespace pelbux
