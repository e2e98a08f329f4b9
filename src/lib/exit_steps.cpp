#include "lib/exit_steps.hpp"

#include "commands/firewall/kill_switch_seam.hpp"

namespace pelbux {

void stop_session_on_quit(XrayState& state) {
    auto session = state.take_session();
    if (!session) return;
    if (auto engine = tunnel_engine()) engine->teardown(std::move(session));
}

void kill_switch_on_quit() {
    settle_kill_switch_tunnel_down();
}

}  // namespace pelbux
