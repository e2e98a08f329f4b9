// What start-up and exit ask of the kill switch.
#pragma once

namespace pelbux {
namespace shell {
class AppHandle;
}

// Start-up job on the blocking pool: restore the mode and lists from the kill-switch file (the
// lock's first holder does that, so the job only takes the lock).
void restore_kill_switch(shell::AppHandle& app);

// Exit step: under the kill-switch lock, the rule plan for a tunnel that is down (keep the rules
// in "lockdown", remove them otherwise), passed through the block-rule refresh and discarded.
// Waits at most a short while for the lock and skips when it stays busy: exit never hangs.
void settle_kill_switch_tunnel_down();

}  // namespace pelbux
