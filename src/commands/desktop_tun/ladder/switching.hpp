// What rung switching, the probe runner and local-exit supervision give the supervisor tick.
#pragma once
#include <cstdint>
#include <optional>

#include "commands/desktop_tun/ladder/supervisor_state.hpp"

namespace pelbux::supervisor {

// The probes of one tick; true when they did the tick's local-exit work themselves.
bool run_probes(SupervisorState& s, const PulseSample& sample);
// The local exit's check when it is due, and the switch off or back that follows from it.
void supervise_local_exit(SupervisorState& s, const PulseSample& sample);
// The probes stop: the session ends, the core has exited or the saved uplink's address is gone.
bool probe_must_stop(SupervisorState& s);
// The path to the video service through the local exit; feeds one outcome of kind 3.
bool probe_video_path(SupervisorState& s);
// The direct check of the local-exit server (used while it has no probe hosts).
bool direct_exit_check(SupervisorState& s);
// A switch of the current rung to `target`: through the core's API when it can, else by a
// rebuild. `by_core` is false for a rung the user pinned (no race).
void switch_rung(SupervisorState& s, uint64_t target, bool downshift, bool by_core,
                 SwitchReason reason, const ladder::CoreVerdict& verdict,
                 const PulseSample& sample);
// Points "bal-noloc" at the current rung (off) or back at its own selector; the time it took,
// or none (phone mode, a dead core, a failed command or an ended session).
std::optional<int64_t> switch_local_exit(SupervisorState& s, bool off);
void set_switch_reason(SwitchReasonCell& cell, SwitchReasonKind kind, uint32_t loss_pct,
                       uint32_t minutes, Instant now);

}  // namespace pelbux::supervisor
