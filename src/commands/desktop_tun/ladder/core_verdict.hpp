// What one assessment of the diagnosis core concludes, and the history entry it leaves.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "commands/desktop_tun/config/core_vocabulary.hpp"

namespace pelbux::ladder {

// A strategy with its payload: SwitchTo carries the target rung and the switch class, GiveUp
// its terminal; the other kinds carry nothing.
struct CoreStrategy {
    CoreStrategyKind kind = CoreStrategyKind::Hold;
    uint8_t rung = 0;                             // SwitchTo only
    SwitchClass switch_class = SwitchClass::Quality;  // SwitchTo only
    CoreTerminal terminal = CoreTerminal::AllRungsDead;  // GiveUp only

    bool operator==(const CoreStrategy&) const = default;
};

using CoreFactValue = std::pair<CoreFact, uint64_t>;

// The why of a verdict: reason code, the numbers behind it, and the target rung of a switch.
struct CoreExplanation {
    CoreReason reason = CoreReason::NoEvidenceYet;
    std::vector<CoreFactValue> facts;
    std::optional<uint8_t> rung;

    bool operator==(const CoreExplanation&) const = default;
};

struct CoreVerdict {
    std::vector<CoreDiagnosis> diagnoses;  // never empty
    std::vector<CoreFactValue> facts;
    std::optional<uint8_t> rung;  // present exactly when the strategy is SwitchTo
    CoreReason reason = CoreReason::NoEvidenceYet;
    CoreStrategy strategy;
    bool traffic_alive = false;
    CoreState state = CoreState::Clean;

    CoreExplanation explanation() const { return {reason, facts, rung}; }
    bool operator==(const CoreVerdict&) const = default;
};

struct CoreHistoryEntry {
    uint64_t at_ms = 0;
    CoreState state = CoreState::Clean;
    CoreStrategyKind strategy = CoreStrategyKind::Hold;
    std::vector<CoreDiagnosis> diagnoses;
    CoreExplanation explanation;
    std::optional<uint8_t> rung;

    bool operator==(const CoreHistoryEntry&) const = default;
};

inline constexpr size_t kCoreHistoryCap = 60;

}  // namespace pelbux::ladder
