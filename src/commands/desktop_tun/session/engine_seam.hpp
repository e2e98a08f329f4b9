// The tunnel engine as start-up installs it, and the start-up clean-up of an earlier run.
#pragma once
#include <memory>

#include "commands/vpn/engine.hpp"

namespace pelbux {

std::shared_ptr<TunnelEngine> make_real_tunnel_engine();

// Start-up job on the blocking pool: remove what a crashed earlier run left behind.
void cleanup_tun_leftovers();

}  // namespace pelbux
