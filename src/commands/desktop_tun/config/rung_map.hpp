// The rung map: each rung of the ladder joined to the pre-flight verdicts of its endpoints; the
// aggregated verdict of a rung, the map's summary line, relay groups, the extra-port reorder,
// the network hint, the feed of rung verdicts into the diagnosis core and the start-rung choice.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/freeze_channel.hpp"
#include "commands/desktop_tun/config/ladder.hpp"
#include "commands/desktop_tun/config/core_vocabulary.hpp"
#include "commands/desktop_tun/config/probe_verdict.hpp"

namespace pelbux::config {

using ladder::ProbeMs;
using ladder::ProbeVerdict;

// Pre-flight results: endpoint key "host:port@sni" to its verdict.
using PreflightResults = std::map<std::string, ProbeVerdict>;

struct RungMap {
    std::vector<std::vector<std::string>> endpoint_keys;  // per rung, relay leg first, no repeats
    std::string last_summary;
    PreflightResults preflight;
    std::map<size_t, ProbeVerdict> verdict_cache;  // live verdicts of single rungs
};

// One relay group per rung: 0 direct, else the 1-based position of the relay's host among the
// distinct relay hosts.
using RelayGroups = std::vector<uint32_t>;

RungMap build_rung_map(const json& doc, const Ladder& ladder, uint16_t xray_port);
// Installs new pre-flight results (emptying the verdict cache); the summary text when it differs
// from the last one.
std::optional<std::string> rung_map_summary(RungMap& map, PreflightResults results);
ProbeVerdict rung_verdict(const RungMap& map, size_t rung);
std::optional<size_t> first_ok_rung(const RungMap& map);
RelayGroups rung_relay_groups(const json& doc, const Ladder& ladder);
// Rungs on an extra port of the main server or a relay first, each part in its old order.
Ladder front_extra_port_rungs(const json& doc, const Ladder& ladder, uint16_t xray_port);
std::optional<ladder::NetworkHint> read_network_hint(const json& doc);

// Whole milliseconds from a CLOCK_BOOTTIME instant to now; 0 when it lies in the future.
uint64_t elapsed_ms(int64_t start_boot_ms);
uint64_t elapsed_ms(int64_t start_boot_ms, int64_t now_boot_ms);

// The relay group of a rung: 0 for a rung the list does not reach.
uint32_t relay_group_of(const RelayGroups& groups, size_t rung);

// "host:port" of a rung's first hop (its relay leg, else its node), from the map's endpoint
// keys; empty for a rung the map does not hold.
std::string rung_entry_endpoint(const RungMap& map, size_t rung);

struct StartCandidate {
    size_t rung = 0;
    bool ok = false;
    ProbeMs ms = 0;  // meaningful only when ok
};
std::vector<StartCandidate> candidate_verdicts(const RungMap& map, const std::vector<size_t>& rungs);
std::vector<std::pair<size_t, ProbeMs>> keep_ok_candidates(const std::vector<StartCandidate>& list);
// A relay rung to start on after the foreign leg was found frozen.
size_t prefer_relay_start(const RungMap& map, size_t start, const RelayGroups& groups);

// The freeze watcher's first outcome: 0 breathing, 1 freeze, 2 direct leg down, 3 inconclusive,
// 255 without a channel, past the deadline or when the watcher has gone. The receiver is
// released either way.
inline constexpr int64_t kFreezeWaitMs = 1200;
uint8_t await_freeze_outcome(std::optional<FreezeReceiver> receiver,
                             int64_t wait_ms = kFreezeWaitMs);

struct StartChoice {
    size_t rung = 0;
    std::optional<std::string> log_line;  // the race line, when one is logged
};
// The start rung of a full-tunnel connect. freeze_outcome is asked only when no rung is Ok.
StartChoice choose_start_rung(const RungMap& map, const RelayGroups& groups,
                              const std::function<uint8_t()>& freeze_outcome);

}  // namespace pelbux::config
