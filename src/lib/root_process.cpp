/*
 * Rebuilds a root process's environment and moves old settings files into root's own directories.
 * prepare_root_process drives it: it copies the inherited variables, finds the desktop user from
 * that copy, opens the private directories, and only then clears the environment and sets the
 * filtered list. The move comes last, because it needs both the user and a usable configuration
 * directory. Problems along the way become notes and do not stop the start.
 */
#include "lib/root_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/firewall/kill_switch_state.hpp"
#include "commands/phone_proxy/phone_proxy.hpp"
#include "common/files.hpp"
#include "common/private_dir.hpp"
#include "pelbux/engine_settings.hpp"
#include "pelbux/settings.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX gives no header

namespace pelbux {
namespace {

// Returns the first match, and a variable that is present but empty comes back as an empty string,
// not as nullopt; callers test for both.
std::optional<std::string> lookup(const EnvList& env, std::string_view name) {
    for (const auto& [k, v] : env) {
        if (k == name) return v;
    }
    return std::nullopt;
}

// A locale name ("ru_RU.UTF-8", "en_US@euro", "C"; LANGUAGE also "ru:en"), never a path: a name
// holding "/" would have the C library load locale files from wherever it points.
bool locale_value(std::string_view v, bool colons) {
    // An allow list of characters: "ru:en" passes for LANGUAGE, where colons is true, but fails
    // for LANG. Empty values and those over 128 bytes are dropped.
    if (v.empty() || v.size() > 128) return false;
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-' || c == '@' || (colons && c == ':');
        if (!ok) return false;
    }
    return true;
}

bool is_socket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

EnvList snapshot_environment() {
    EnvList env;
    for (char** e = environ; e && *e; ++e) {
        // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". Entries
        // without "=" are skipped.
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        env.emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
    return env;
}

std::optional<std::string> passwd_home_of_root() {
    if (auto root = desktop_user_of(0)) return root->home;
    return std::nullopt;
}

}  // namespace

EnvList allowed_environment(const EnvList& inherited, const RootPlaces& places,
                            const std::vector<std::string>& extra) {
    EnvList out;
    const auto old_runtime = lookup(inherited, "XDG_RUNTIME_DIR");
    for (const auto& [k, v] : inherited) {
        if (k == "DISPLAY" || k == "XAUTHORITY" || k == "DBUS_SESSION_BUS_ADDRESS") {
            if (!v.empty()) out.emplace_back(k, v);
        } else if (k == "WAYLAND_DISPLAY") {
            // A bare name is looked up in the runtime directory, which becomes root's own.
            if (v.empty()) continue;
            // With an old runtime directory of /run/user/1000, "wayland-0" becomes
            // "/run/user/1000/wayland-0". A relative value that contains a slash is dropped, as is
            // a bare name when no old runtime directory is known.
            if (v[0] == '/') {
                out.emplace_back(k, v);
            } else if (old_runtime && !old_runtime->empty() && v.find('/') == std::string::npos) {
                out.emplace_back(k, *old_runtime + "/" + v);
            }
        } else if (k == "LANG" || (k.rfind("LC_", 0) == 0 && k.size() > 3)) {
            if (locale_value(v, false)) out.emplace_back(k, v);
        } else if (k == "LANGUAGE") {
            if (locale_value(v, true)) out.emplace_back(k, v);
        } else {
            for (const auto& name : extra) {
                if (k == name) out.emplace_back(k, v);
            }
        }
    }
    // An empty bus address was not copied above, so it counts as missing here too. The fallback is
    // added only if the socket exists at this moment.
    if (!lookup(out, "DBUS_SESSION_BUS_ADDRESS") && old_runtime && !old_runtime->empty() &&
        is_socket(*old_runtime + "/bus")) {
        out.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + *old_runtime + "/bus");
    }
    // The places are appended last, so if extra let the same name through, the later setenv pass,
    // which overwrites, ends with root's value. An empty place is skipped and its variable is not
    // added.
    auto set = [&out](const char* name, const std::string& value) {
        if (!value.empty()) out.emplace_back(name, value);
    };
    set("HOME", places.home);
    set("XDG_CONFIG_HOME", places.config_home);
    set("XDG_DATA_HOME", places.data_home);
    set("XDG_CACHE_HOME", places.cache_home);
    set("XDG_RUNTIME_DIR", places.runtime_dir);
    return out;
}

std::vector<std::string> move_legacy_files(const DesktopUser& user, const std::string& app_config_dir) {
    std::vector<std::string> notes;
    if (user.home.empty() || user.home[0] != '/' || app_config_dir.empty()) return notes;
    const std::string app_id(settings::kAppId);
    // The user's configuration directory as the earlier version found it, walked without
    // following anything: the home is the user's, the two directories below it the user's or
    // (made by that version) root's.
    int fd = ::open(user.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string so_far = user.home;
    for (const std::string& part : {std::string(".config"), app_id}) {
        if (fd < 0) return notes;
        // Each step opens relative to the descriptor already held, so the directory that was
        // checked is the one the next step starts from, even if a path is renamed meanwhile.
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved at once, because the fstat and close calls that follow can change errno.
        const int open_errno = errno;
        struct stat st {};
        bool fine = next >= 0 && ::fstat(next, &st) == 0 && (st.st_uid == user.uid || st.st_uid == 0);
        ::close(fd);
        so_far += "/" + part;
        // A directory that simply does not exist returns without a note, since having no old files
        // is the normal case.
        if (!fine) {
            if (next >= 0) {
                ::close(next);
                notes.push_back(so_far + ": owned by uid " + std::to_string(st.st_uid) + ", not read");
            } else if (open_errno == ELOOP || open_errno == ENOTDIR) {
                notes.push_back(so_far + ": a symbolic link or not a directory, not read");
            }
            return notes;
        }
        // Exactly one descriptor of the walk stays open: the parent was closed above, and from
        // here fd owns the child. After the loop it refers to the application's old directory.
        fd = next;
    }
    auto target = files::PrivateDir::open(app_config_dir);
    if (!target) {
        ::close(fd);
        notes.push_back(target.error());
        return notes;
    }
    for (std::string_view name : {kKillSwitchFileName, phone::kPhoneProxyFileName}) {
        const std::string file(name);
        struct stat st {};
        // Anything already at the target name wins, even a symbolic link, since the check does not
        // follow it. The old file then stays where it is.
        if (::fstatat(target->fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        auto text = files::read_untrusted_at(fd, file, {user.uid, 0});
        if (!text) {
            if (!text.error().absent) notes.push_back(so_far + "/" + file + ": " + text.error().reason + ", not moved");
            continue;
        }
        // The old file is unlinked only after the write succeeded. A failed write leaves it in
        // place, so a later start can try again.
        if (auto w = target->write_file(file, *text); !w) {
            notes.push_back(target->path_of(file) + ": " + w.error());
            continue;
        }
        ::unlinkat(fd, file.c_str(), 0);
    }
    ::close(fd);
    return notes;
}

RootStart prepare_root_process(const std::string& state_dir, const std::string& run_dir,
                               const std::vector<std::string>& extra) {
    RootStart start;
    const EnvList inherited = snapshot_environment();
    start.user = find_desktop_user([&inherited](const char* name) { return lookup(inherited, name); });

    RootPlaces places;
    places.home = passwd_home_of_root().value_or("/root");
    // A directory that cannot be opened yields an empty path and a note. allowed_environment then
    // leaves out the variable for it, and the start goes on.
    auto place = [&start](const std::string& path) -> std::string {
        auto dir = files::PrivateDir::open(path);
        if (!dir) {
            start.notes.push_back(dir.error());
            return {};
        }
        return dir->path();
    };
    places.config_home = place(state_dir + "/config");
    places.data_home = place(state_dir + "/data");
    places.cache_home = place(state_dir + "/cache");
    places.runtime_dir = place(run_dir + "/session");

    // The list must be complete before clearenv, and it holds copies of the strings, so clearing
    // the environment does not affect it.
    const EnvList kept = allowed_environment(inherited, places, extra);
    ::clearenv();
    for (const auto& [k, v] : kept) ::setenv(k.c_str(), v.c_str(), 1);
    // Root cannot reach the accessibility bus of the user's session; GTK would only wait for it.
    ::setenv("NO_AT_BRIDGE", "1", 1);

    // Without a desktop user there is no home to move from, and without the configuration
    // directory there is nowhere to move to.
    if (start.user && !places.config_home.empty()) {
        auto notes = move_legacy_files(*start.user, places.config_home + "/" + std::string(settings::kAppId));
        start.notes.insert(start.notes.end(), notes.begin(), notes.end());
    }
    return start;
}

}  // namespace pelbux
