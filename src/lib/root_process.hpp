// What a root process does first, before it trusts anything it inherited. The client runs as
// root in a desktop user's session (sudo -E keeps the user's environment), and everything the
// user's processes control - the variables, the files in the home - would otherwise be input to
// root: a variable loads a module or opens an inspector, a link in the home sends root's writes
// elsewhere. So, as root: the desktop user is found once; the environment is rebuilt from a
// short allow list; root's own state (session token, kill-switch and phone files, the web view's
// data and cache, and whatever GTK and its helpers keep) goes to root-only directories; the
// files an earlier version kept in the user's configuration directory are moved in once.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/desktop_user.hpp"

namespace pelbux {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The root-only places the rebuilt environment names.
struct RootPlaces {
    std::string config_home;  // XDG_CONFIG_HOME
    std::string data_home;    // XDG_DATA_HOME
    std::string cache_home;   // XDG_CACHE_HOME
    std::string runtime_dir;  // XDG_RUNTIME_DIR
    std::string home;         // HOME: root's own passwd home
};

// The environment a root process keeps of inherited: the display (DISPLAY, WAYLAND_DISPLAY made
// absolute against the inherited runtime directory, XAUTHORITY), the locale (LANG, LANGUAGE,
// LC_*, names only, never a path) and the session bus (DBUS_SESSION_BUS_ADDRESS, or the inherited
// runtime directory's bus socket), plus the names in extra unchanged; then the places. Nothing
// else: no GTK_*, GDK_*, GIO_*, GSETTINGS_*, WEBKIT_*, LD_*, XDG_DATA_DIRS, GST_*.
EnvList allowed_environment(const EnvList& inherited, const RootPlaces& places,
                            const std::vector<std::string>& extra = {});

struct RootStart {
    std::optional<DesktopUser> user;
    // Problems met on the way (a state directory that fails its checks, a legacy file refused),
    // for the technical log once it exists.
    std::vector<std::string> notes;
};

// As root: finds the desktop user, makes and checks the root-only directories under state_dir
// (and run_dir for the runtime directory), replaces the process environment with
// allowed_environment, and moves the legacy kill-switch and phone files. Must run before any
// thread starts. extra: further inherited names to keep (test builds' hooks).
RootStart prepare_root_process(const std::string& state_dir, const std::string& run_dir,
                               const std::vector<std::string>& extra = {});

// The legacy files an earlier version kept in <home>/.config/<app id>/ as root: each one the new
// place lacks is read through the untrusted reader (a regular file of the user or root, no
// link, no FIFO, at most 64 KiB), written owner-only into app_config_dir and removed from the
// home. Returns a note per file refused.
std::vector<std::string> move_legacy_files(const DesktopUser& user, const std::string& app_config_dir);

}  // namespace pelbux
