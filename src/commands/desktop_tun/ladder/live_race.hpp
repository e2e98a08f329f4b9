// The live-path race: a few candidate rungs probed at the same time through the core's probe
// inbound, each signing in as "probe-N" so the core's routing sends it through rung N, without
// touching the balancers.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/probe_credentials.hpp"
#include "commands/desktop_tun/config/rung_map.hpp"
#include "commands/desktop_tun/ladder/probe_socket.hpp"
#include "commands/desktop_tun/config/probe_verdict.hpp"

namespace pelbux::ladder {

struct RaceResult {
    size_t rung = 0;
    bool failed = false;
    ProbeFailure failure = ProbeFailure::Timeout;  // meaningful when failed
    ProbeMs ms = 0;                                // meaningful when not failed
};

// The start rung, then the first Ok rung of each further relay group, then other Ok rungs, at
// most `max` in all. A rung beyond the group list has group 0.
std::vector<size_t> pick_race_candidates(const config::RungMap& map, size_t start,
                                         const config::RelayGroups& groups, size_t max);

// Sends "vpn-stage" {"stage":"racing","done":done,"total":total}; a failure to send is ignored.
void emit_racing_stage(const std::function<void(const nlohmann::json&)>& emit, uint64_t done,
                       uint64_t total);

// The echo request every candidate makes.
struct RaceTarget {
    std::string host;
    std::string path;
};
RaceTarget race_target();  // the service's echo endpoint

// One gate probe per candidate, all within one deadline 3.5 s from now; results by rung index.
std::vector<RaceResult> race_probes(const config::ProbeCredentials& credentials,
                                    const std::vector<size_t>& candidates);
std::vector<RaceResult> race_probes(const config::ProbeCredentials& credentials,
                                    const std::vector<size_t>& candidates,
                                    const RaceTarget& target);

// "3: 120 мс, 4: молчит, …", or "некого проверять".
std::string race_summary(const std::vector<RaceResult>& results);

// The fastest success, unless a success of the preferred rung is within 250 ms of it.
std::optional<size_t> pick_race_winner(const std::vector<RaceResult>& results, size_t preferred);

// The verdict a race result leaves in the rung map's cache: Ok with its milliseconds, Reset for
// a reset, Timeout for a time-out or a refusal.
ProbeVerdict race_verdict(const RaceResult& result);

}  // namespace pelbux::ladder
