// What start-up and exit ask of the kill switch. The kill-switch module fills these in; until
// then they do nothing, which on this platform (no firewall is touched) changes no behaviour
// the user can see.
#pragma once

namespace pelbux {
namespace shell {
class AppHandle;
}

// Start-up job on the blocking pool: restore the mode and hosts from the kill-switch file.
void restore_kill_switch(shell::AppHandle& app);

// Under the kill-switch lock: build the rule plan for a tunnel that is down (keep the rules in
// "lockdown", remove them otherwise), pass it through the block-rule refresh and discard it.
void settle_kill_switch_tunnel_down();

}  // namespace pelbux
