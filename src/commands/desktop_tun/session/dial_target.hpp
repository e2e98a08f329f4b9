// The endpoint the dial ledger watches for one rung: the server names of its node and relay and
// the host of its first hop.
#pragma once
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/session/xray_counters.hpp"

namespace pelbux::session {

// The node is the main transport at `node` clamped to the last one (none without main
// transports); the relay the relay transport at `relay` when that index is inside the list.
DialTexts dial_target(const nlohmann::json& doc, size_t relay, size_t node, uint16_t xray_port);

}  // namespace pelbux::session
