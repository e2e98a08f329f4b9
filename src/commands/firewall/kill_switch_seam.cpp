#include "commands/firewall/kill_switch_seam.hpp"

namespace pelbux {

void restore_kill_switch(shell::AppHandle&) {}

void settle_kill_switch_tunnel_down() {}

}  // namespace pelbux
