// The engine's ports of the application handle. Events go out through the door to every
// connected window; the engine has no window, tray, opener, link scheme, launch-at-login
// manager, save dialog or secret store (the window has them, as the desktop user), so those
// ports refuse: a command that reached one in the engine would be a wiring fault, answered as a
// failure instead of ending the process.
#pragma once
#include <memory>

#include "engine/door.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/headless/headless_ports.hpp"

namespace pelbux::engine {

// The ports for a door; main_thread runs the synchronous commands.
shell::AppPorts engine_ports(std::shared_ptr<Door> door,
                             std::shared_ptr<headless::LoopMainThread> main_thread);

}  // namespace pelbux::engine
