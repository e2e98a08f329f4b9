#include "commands/firewall/kill_switch_seam.hpp"

#include <chrono>

#include "commands/firewall/block_rules.hpp"
#include "commands/firewall/kill_switch_state.hpp"

namespace pelbux {

namespace {
// How long the exit path waits for the kill-switch lock. A tunnel-up may hold it through many
// slow host lookups; the plan is discarded on this platform, so skipping loses nothing.
constexpr std::chrono::milliseconds kQuitLockWait{200};
}  // namespace

void restore_kill_switch(shell::AppHandle&) {
    // The first holder of the lock restores the state from the file; taking it is enough.
    (void)lock_kill_switch();
}

void settle_kill_switch_tunnel_down() {
    auto guard = kill_switch_cell().try_lock_for(kQuitLockWait);
    if (!guard) return;
    // Discarded: no firewall is driven on this platform.
    (void)kill_switch_plan(KillSwitchEvent::Quit, (*guard)->mode, false, (*guard)->allowed);
}

}  // namespace pelbux
