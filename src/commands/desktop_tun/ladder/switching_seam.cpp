// Stand-ins until the probe runner and local-exit supervision land: no probes, no local-exit
// work.
#include "commands/desktop_tun/ladder/switching.hpp"

namespace pelbux::supervisor {

bool run_probes(SupervisorState&, const PulseSample&) { return false; }
void supervise_local_exit(SupervisorState&) {}

}  // namespace pelbux::supervisor
