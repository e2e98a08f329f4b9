/*
 * Turns the rung map into one event per endpoint, in map order and all with the same time stamp,
 * and feeds them to the diagnosis core.
 */
#include "commands/desktop_tun/ladder/rung_feed.hpp"

#include <algorithm>
#include <limits>

namespace pelbux::ladder {

void feed_rung_verdicts_at(DiagnosisCore& core, uint64_t now_ms, const config::RungMap& map,
                           const config::RelayGroups& groups) {
    constexpr ProbeMs kU32Max = std::numeric_limits<uint32_t>::max();
    for (size_t i = 0; i < map.endpoint_keys.size(); ++i) {
        const ProbeVerdict v = config::rung_verdict(map, i);
        RungProbe e;
        e.verdict = verdict_code(v);
        // Clamped before narrowing: 4294967296 ms becomes 4294967295 instead of wrapping to 0.
        // Failures carry 0.
        e.ms = v.is_ok() ? static_cast<uint32_t>(std::min(v.ms, kU32Max)) : 0;
        e.listed = i < groups.size();
        e.relay_group = static_cast<uint8_t>(std::min<uint32_t>(config::relay_group_of(groups, i), 255));
        // Indexes from 255 up share the value 255 instead of wrapping round to low rungs.
        e.rung = static_cast<uint8_t>(std::min<size_t>(i, 255));
        e.endpoint = config::rung_entry_endpoint(map, i);
        core_feed(core, now_ms, e);
    }
}

void feed_rung_verdicts(DiagnosisCore& core, int64_t session_start_boot_ms, const config::RungMap& map,
                        const config::RelayGroups& groups) {
    feed_rung_verdicts_at(core, config::elapsed_ms(session_start_boot_ms), map, groups);
}

}  // namespace pelbux::ladder
