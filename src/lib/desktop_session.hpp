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

// The uid owning the display the window would draw on, as GTK picks it: the Wayland socket
// WAYLAND_DISPLAY names (a name in XDG_RUNTIME_DIR, or an absolute path) when it is there, else
// the X server's local socket for DISPLAY (":N", ":N.S", "unix:N") in x11_socket_dir. Nothing
// when neither names a local socket that exists (a display over TCP included): no owner known.
std::optional<uid_t> display_owner(const EnvLookup& env,
                                   const std::string& x11_socket_dir = "/tmp/.X11-unix");

// What a start as root does: become the desktop user SUDO_UID/PKEXEC_UID names; stay root
// only on a display root owns itself (a root session, a test's own X server); refuse otherwise
// (su, doas, a root shell on a user's display), since the window would run as root there.
enum class RootStart { Become, StayRoot, Refuse };
struct RootStartPlan {
    RootStart what = RootStart::Refuse;
    std::optional<DesktopUser> user;  // for Become
};
RootStartPlan plan_root_start(const EnvLookup& env,
                              const std::string& x11_socket_dir = "/tmp/.X11-unix");
// The one line a refused root start prints.
inline constexpr const char* kRootStartRefusal =
    "pelbux: started as root with no desktop user to become (no SUDO_UID or PKEXEC_UID): "
    "run pelbux as the user whose display this is";

// Becomes user: the supplementary groups of the passwd and group files as they are now (a
// group joined a moment ago counts), the primary group, the uid, all of them for good (a
// return to root must fail); then the working directory and the environment that names the
// user: HOME, USER and LOGNAME from the passwd entry, the XDG base directories at their
// defaults under that home (root's own never reach the window), the user's runtime directory
// when the inherited one is not theirs, and its session bus when none is named. The error names the
// step that failed; the caller must then end.
Result<void, std::string> become_desktop_user(const DesktopUser& user);

}  // namespace pelbux
