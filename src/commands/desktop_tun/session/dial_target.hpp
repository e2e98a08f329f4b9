// The endpoint the dial ledger watches for one rung: the server names of its node and relay and
// the host of its first hop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/ladder.hpp"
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

// Points the counters at `rung` as the configuration dials it: the server names, the entry host
// and the entry address (a direct rung dials `server_ipv4`, host order). Every place that moves
// the session to a rung (the connect, its race, a hot switch, a rebuild) goes through here: the
// core's dial lines name the address, so a target without it never matches one.
void aim_dial_target(XrayCounters& c, const nlohmann::json& doc, const config::Rung& rung,
                     uint16_t xray_port, uint32_t server_ipv4, const config::Resolver& resolver);

}  // namespace pelbux::session
