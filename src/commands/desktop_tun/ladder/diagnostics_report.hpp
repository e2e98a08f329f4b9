// The diagnostics report the page polls, and the pin of a manual rung.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/ladder.hpp"
#include "commands/desktop_tun/ladder/diagnostics_snapshot.hpp"

namespace pelbux::ladder {

// The report of a snapshot with the rung labels and the manual rung; every object's keys in
// ascending byte order.
nlohmann::json diagnostics_report(const DiagnosticsSnapshot& snapshot,
                                  const std::vector<config::RungLabel>& labels,
                                  std::optional<uint64_t> manual_rung);

// get_diagnostics: null while the slot is empty. The snapshot, label and manual rung locks are
// taken one after another, never two at once.
nlohmann::json get_diagnostics();

// set_manual_rung: the slot holds the rung, or nothing for none; answers null.
void set_manual_rung(std::optional<uint64_t> rung);

// The JSON forms the report shares with test tools.
nlohmann::json verdict_json(const ProbeVerdict& v);
nlohmann::json server_label_json(const config::ServerLabel& label);

}  // namespace pelbux::ladder
