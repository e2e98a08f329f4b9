// Rungs and the ladder: each rung is one way to the main server, directly or through a relay,
// on one of its transports; rung numbers are positions in the ladder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/transports.hpp"

namespace pelbux::config {

// (relay, node): indices into relay_transports and main_transports. A relay index at or past the
// end of the relay list means direct; a node index past the end means the last main transport.
struct Rung {
    size_t relay = 0;
    size_t node = 0;
    bool operator==(const Rung&) const = default;
};
using Ladder = std::vector<Rung>;

// The full-tunnel ladder for R relay transports and M main transports (N = max(M, 1)):
// R = 0: (0,0) .. (0,N-1); otherwise (0,0), then alternately the next direct node (0,p) and the
// next relay (j,0), and last the direct rung (R,0).
Ladder build_ladder(size_t relay_count, size_t main_count);
// The same order over the relay and node indices that may be used (`relays` and `nodes`, each
// ascending); R stays the direct marker. No usable node: an empty ladder.
Ladder build_ladder(const std::vector<size_t>& relays, const std::vector<size_t>& nodes,
                    size_t relay_count);

// The ladder of a parsed connect configuration, and what was left out or changed on the way: a
// main or relay transport that would carry VLESS in the clear never becomes part of a rung, and
// a Vision flow the core cannot carry on its transport is written as "" (one note each, for the
// technical log).
struct LadderPlan {
    Ladder ladder;  // empty when no main transport may be used
    std::vector<std::string> notes;
};
LadderPlan plan_ladder(const json& doc, uint16_t xray_port);
// plan_ladder's ladder.
Ladder build_ladder(const json& doc, uint16_t xray_port);

// The pre-flight endpoints: every relay transport, then every main transport, each endpoint key
// once.
std::vector<PreflightNode> preflight_node_list(const json& doc, uint16_t xray_port);

// The labels of one rung for the diagnostics report.
struct RungLabel {
    std::optional<ServerLabel> relay;
    std::optional<ServerLabel> node;
    bool direct = false;
};
std::vector<RungLabel> rung_labels(const json& doc, const Ladder& ladder, uint16_t xray_port);

}  // namespace pelbux::config
