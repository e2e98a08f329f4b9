// The connect routine's work on the ladder: the pre-flight scan and the order it gives, the rung
// map, the first feed of the diagnosis core, the extra-port reorder and the start rung; after the
// routes are up, the live-path race and the balancer switch to its winner.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/ladder.hpp"
#include "commands/desktop_tun/config/freeze_channel.hpp"
#include "commands/desktop_tun/config/probe_credentials.hpp"
#include "commands/desktop_tun/config/rung_map.hpp"
#include "commands/desktop_tun/ladder/diagnosis_core.hpp"
#include "commands/desktop_tun/ladder/live_race.hpp"
#include "commands/desktop_tun/ladder/preflight_scan.hpp"
#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/desktop_tun/session/engine_log.hpp"

namespace pelbux::session {

// The scan and the race as the routine calls them; tests substitute their own.
using PreflightFn =
    std::function<ladder::PreflightResults(const std::vector<config::PreflightNode>&)>;
using RaceFn = std::function<std::vector<ladder::RaceResult>(const config::ProbeCredentials&,
                                                             const std::vector<size_t>&)>;

// What the routine learns about the ladder; the session keeps it for the supervisor.
struct ConnectLadder {
    config::Ladder ladder;
    config::RungMap rung_map;
    config::RelayGroups relay_groups;
    ladder::DiagnosisCore core;
    int64_t session_start_boot_ms = 0;  // the session's time base
    size_t start_rung = 0;
};

// The ladder in pre-flight order: alive rungs, then uncertain ones, then those with an
// unreachable endpoint, each group in its old order.
config::Ladder preflight_order(const config::RungMap& map, const config::Ladder& ladder);

// The rung map, the fed core and the start rung, from the scan over `nodes`. Sends nothing;
// the caller has sent "scanning" already. `session_start_boot_ms` and `scan_start_boot_ms` are
// the two instants taken before the scan. `freeze` is the receiving end of the freeze watcher's
// channel (none without a watcher); the start-rung choice may wait briefly for its first outcome.
ConnectLadder prepare_ladder(const nlohmann::json& doc, uint16_t xray_port,
                             const std::vector<config::PreflightNode>& nodes,
                             int64_t session_start_boot_ms, int64_t scan_start_boot_ms,
                             const PreflightFn& preflight, EngineLog& log,
                             std::optional<config::FreezeReceiver> freeze = std::nullopt);

// Phone mode's one rung (0, 0), never scanned: its map and summary line, the relay groups and
// the fed core as for a scanned ladder; no reorder and no start-rung choice (it starts on 0).
ConnectLadder prepare_phone_ladder(const nlohmann::json& doc, uint16_t xray_port,
                                   int64_t session_start_boot_ms, EngineLog& log);

// The race over the candidates and the balancer switch to its winner; updates the rung map's
// verdict cache, the core and, after a switch, the start rung.
struct RaceEnv {
    const RaceFn* race = nullptr;
    CommandRunner* runner = nullptr;
    std::string xray_program;
    std::string xray_dir;
    std::string api_socket;
    config::ProbeCredentials credentials;
    bool default_direct = false;
    std::function<void(const nlohmann::json&)> emit_stage;
};
void run_live_race(ConnectLadder& state, const RaceEnv& env, EngineLog& log);

}  // namespace pelbux::session
