// The tunnel engine as start-up installs it: connects through the connect routine, tears down
// through the teardown, and cleans up after an earlier run at start.
#pragma once
#include <memory>

#include "commands/vpn/engine.hpp"

namespace pelbux {

std::shared_ptr<TunnelEngine> make_real_tunnel_engine();

}  // namespace pelbux
