// The endpoint the dial ledger watches for one rung: the server names of its node and relay and
// the host of its first hop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/resolve.hpp"
#include "commands/desktop_tun/session/xray_counters.hpp"

namespace pelbux::session {

// The node is the main transport at `node` clamped to the last one (none without main
// transports); the relay the relay transport at `relay` when that index is inside the list.
// The entry address is what the builder writes for the first hop: a direct rung dials
// `server_ipv4` (host order) when it is given; a relay, and a node without it, dial their host's
// IPv4 address, looked up (and blocking) like the builder does; empty when that fails.
DialTexts dial_target(const nlohmann::json& doc, size_t relay, size_t node, uint16_t xray_port,
                      std::optional<uint32_t> server_ipv4 = std::nullopt,
                      const config::Resolver& resolver = config::system_resolver());

}  // namespace pelbux::session
