// The assessment of the diagnosis core: from the evidence taken in to a verdict (state,
// diagnoses, strategy, explanation), with the verdict history; and the log forms of verdicts.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/desktop_tun/ladder/core_verdict.hpp"
#include "commands/desktop_tun/ladder/diagnosis_core.hpp"

namespace pelbux::ladder {

// The quantities one assessment computes afresh from the core's fields.
struct CoreEvidence {
    bool supervising = false;
    uint8_t current_rung = 0;
    std::vector<CoreDiagnosis> diagnoses;  // the refresh's list
    bool episode_active = false;
    std::vector<std::pair<uint8_t, uint32_t>> candidates_a;
    std::vector<std::pair<uint8_t, uint32_t>> candidates_b;
    bool traffic_alive = false;
    bool recent_samples = false;
    uint64_t switches = 0;
    bool brake = false;
    std::optional<uint8_t> return_target;
    uint64_t dns_fails = 0;
    bool last_tick_clean = false;
    uint64_t loss_pct = 0;
    bool volume_confirmed = false;
    uint64_t windows = 0;
    bool reset_heavy = false;
    bool reset_spread = false;
    uint64_t rounds_since_substitution = 0;
    uint64_t dead_rounds_now = 0;
    bool current_is_realcert = false;
    uint64_t dials = 0;
    uint64_t stalls = 0;
    uint64_t last_resets = 0;
    uint64_t last_timeouts = 0;
    uint64_t last_transport_errors = 0;
    std::optional<uint64_t> stuck_ms;
    uint64_t clean_ms = 0;
    uint64_t realcert_rungs = 0;
    // Core fields the rules read directly.
    bool uplink_down = false;
    bool uplink_alive = false;  // the control probe passed and has not failed since
    uint32_t uplink_failures = 0;
    uint32_t probe_failures = 0;
    uint32_t stall_score = 0;
    bool tearing_now = false;
    uint32_t tearing_ticks = 0;
    bool alive = false;
    uint32_t volume_failures = 0;
    uint32_t volume_last = 0;
    uint32_t reset_ticks = 0;
    bool realcert_here = false;    // real certificates on the current rung within a minute
    bool black_hole = false;       // a volume probe stalled at its first segments
    uint32_t black_hole_readings = 0;  // such readings on this rung
    std::optional<uint64_t> heavy_loss_pct;  // a sustained share of failed requests
};

// A decision: strategy with payload, reason, facts and the explanation's rung.
struct CoreDecision {
    CoreStrategy strategy;
    CoreReason reason = CoreReason::NoEvidenceYet;
    std::vector<CoreFactValue> facts;
    std::optional<uint8_t> rung;
};

enum class CoreSwitchType : uint8_t { ContentReset, Throttle, Mitm, EntryFreeze };

CoreEvidence core_evidence(const DiagnosisCore& core, uint64_t now_ms,
                           std::vector<CoreDiagnosis> diagnoses);
CoreDecision core_decide(const CoreEvidence& ev);
CoreDecision core_switch(const CoreEvidence& ev, CoreSwitchType type, uint8_t target);

// The whole assessment: refresh, evidence, decision, verdict, history.
CoreVerdict core_assess(DiagnosisCore& core, uint64_t now_ms);

// Variant names joined by "+".
std::string diagnoses_text(const std::vector<CoreDiagnosis>& diagnoses);
// "Reason [Fact=n, ...] → ступень r", the facts and rung part only where present.
std::string reason_text(const CoreExplanation& explanation);

// The four values of the supervisor's verdict line "[desktop] Ядро: диагноз {} | состояние {} |
// стратегия {} | {}": diagnoses, state, strategy kind, reason text.
std::array<std::string, 4> verdict_log_values(const CoreVerdict& verdict);
std::string verdict_log_line(const CoreVerdict& verdict);

}  // namespace pelbux::ladder
