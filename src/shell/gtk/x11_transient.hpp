// Parents another program's dialog to one of our windows on X11, for a dialog program that
// cannot be told its parent itself (zenity's file chooser takes no --attach).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>

namespace pelbux::shell::gtk {

// On X display `display`, until `stop` is set or `give_up` has passed: each normal or dialog
// window of process `pid` that has no parent is made transient for the X window `parent`,
// which keeps it over that window and out of the task bar as a window of its own. Polls;
// returns at once when the display cannot be opened. Any thread.
void make_transient_when_shown(const std::string& display, pid_t pid, unsigned long parent,
                               const std::atomic<bool>& stop, std::chrono::milliseconds give_up);

}  // namespace pelbux::shell::gtk
