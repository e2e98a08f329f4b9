// What rung switching, the probe runner and local-exit supervision give the supervisor tick.
#pragma once
#include <cstdint>

#include "commands/desktop_tun/ladder/supervisor_state.hpp"

namespace pelbux::supervisor {

// The probes of one tick; true when they did the tick's local-exit work themselves.
bool run_probes(SupervisorState& s, const PulseSample& sample);
void supervise_local_exit(SupervisorState& s);
// A switch of the current rung to `target`.
void switch_rung(SupervisorState& s, uint64_t target, bool downshift, bool by_core,
                 SwitchReason reason);

}  // namespace pelbux::supervisor
