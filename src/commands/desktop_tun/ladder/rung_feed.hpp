// The rung map's verdicts as evidence for the diagnosis core: one RungProbe per rung.
#pragma once
#include <cstdint>

#include "commands/desktop_tun/config/rung_map.hpp"
#include "commands/desktop_tun/ladder/diagnosis_core.hpp"

namespace pelbux::ladder {

// One RungProbe per rung, all at the milliseconds elapsed since the session's start.
void feed_rung_verdicts(DiagnosisCore& core, int64_t session_start_boot_ms, const config::RungMap& map,
                        const config::RelayGroups& groups);
void feed_rung_verdicts_at(DiagnosisCore& core, uint64_t now_ms, const config::RungMap& map,
                           const config::RelayGroups& groups);

}  // namespace pelbux::ladder
