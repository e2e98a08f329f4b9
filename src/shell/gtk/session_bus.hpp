// Whether a session bus can be found without starting one. GIO would otherwise try to
// autolaunch a bus of its own (dbus-launch on X11), which leaves a stray daemon behind and
// reaches none of the desktop's services anyway - the usual case on a machine without a
// desktop session.
#pragma once

namespace pelbux::shell::gtk {

bool session_bus_address_known();

}  // namespace pelbux::shell::gtk
