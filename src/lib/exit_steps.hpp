// The two steps every way out of the program takes: stop the session and settle the kill
// switch for a tunnel that is down.
#pragma once
#include "commands/vpn/xray_state.hpp"

namespace pelbux {

// Takes the session out and tears it down on the calling thread; connected and
// connected_server are left alone.
void stop_session_on_quit(XrayState& state);
void kill_switch_on_quit();

}  // namespace pelbux
