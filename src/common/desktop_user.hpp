// The desktop user a root process serves: the one whose session started it (through sudo or
// pkexec, or with the user's HOME kept). Found once at start, before the environment is rebuilt,
// and then used for everything that belongs to that user: the files in their home and the
// programs that run in their session (browser, file dialog, the desktop's MIME helpers).
#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/process.hpp"

namespace pelbux {

struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;  // from the passwd entry, never from the environment

    process::Identity identity() const { return {uid, gid, groups}; }
};

// A variable of the environment the process was started with.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The uid from SUDO_UID, else PKEXEC_UID (decimal, nothing else), else the owner of the
// directory HOME names; the rest from that uid's passwd entry. Nothing when no uid can be told
// or the uid has no passwd entry.
std::optional<DesktopUser> find_desktop_user(const EnvLookup& env);
// The passwd entry of uid with its groups.
std::optional<DesktopUser> desktop_user_of(uid_t uid);

// The process-wide record, set once at start (nothing when the process is not root or no user
// could be found).
void set_desktop_user(std::optional<DesktopUser> user);
const std::optional<DesktopUser>& desktop_user();

// For a program of the user's started by root: run as the user, with a clean environment of
// the user's own (HOME, USER, LOGNAME from the passwd entry; the display, the locale and the
// session bus as the process has them; the user's runtime directory when it is theirs).
// Nothing to change when the process is not root; for the user root, the environment alone.
void run_as_desktop_user(process::SpawnOptions& opts);
// The same for the given user.
void run_as_user(process::SpawnOptions& opts, const DesktopUser& user);

}  // namespace pelbux
