// Who the window runs as. The window is the desktop user's program: started as root (sudo,
// pkexec) with the user known, it becomes that user for good before GTK, the bus or any thread
// exists, so that nothing of it ever runs as root on the user's display and bus. The tunnel's
// root work is the engine's, reached through its socket whoever the window is.
#pragma once
#include <optional>
#include <string>

#include "common/desktop_user.hpp"
#include "common/result.hpp"

namespace pelbux {

// The user a root start serves: SUDO_UID, else PKEXEC_UID, with a passwd entry and not root.
// Nothing when neither names one (a machine without a desktop session, the tests).
std::optional<DesktopUser> desktop_user_of_root_start(const EnvLookup& env);

// Becomes user: the supplementary groups of the passwd and group files as they are now (a
// group joined a moment ago counts), the primary group, the uid, all of them for good (a
// return to root must fail); then the working directory and the environment that names the
// user: HOME, USER and LOGNAME from the passwd entry, the user's runtime directory when the
// inherited one is not theirs, and its session bus when none is named. The error names the
// step that failed; the caller must then end.
Result<void, std::string> become_desktop_user(const DesktopUser& user);

}  // namespace pelbux
