// Stand-ins until rung switching, the probe runner and local-exit supervision land: no probes,
// no local-exit work, no switch.
#include "commands/desktop_tun/ladder/switching.hpp"

namespace pelbux::supervisor {

bool run_probes(SupervisorState&, const PulseSample&) { return false; }
void supervise_local_exit(SupervisorState&) {}
void switch_rung(SupervisorState&, uint64_t, bool, bool, SwitchReason) {}

}  // namespace pelbux::supervisor
