// The copy of the diagnosis core that the interface reads, and the two process-wide slots of
// the diagnostics report: the latest snapshot and the pinned (manual) rung.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "commands/desktop_tun/ladder/core_verdict.hpp"
#include "commands/desktop_tun/ladder/diagnosis_core.hpp"
#include "commands/desktop_tun/config/probe_verdict.hpp"

namespace pelbux::ladder {

struct RungReport {
    ProbeVerdict verdict;
    uint32_t ok_streak = 0;
    bool quarantined = false;
    bool current = false;
    uint8_t rung = 0;

    bool operator==(const RungReport&) const = default;
};

struct DiagnosticsSnapshot {
    std::vector<CoreDiagnosis> diagnoses;
    std::vector<RungReport> rungs;
    std::vector<CoreHistoryEntry> history;
    uint64_t at_ms = 0;
    uint64_t session_ms = 0;
    uint32_t scan_rounds = 0;
    uint32_t switches_in_session = 0;
    std::optional<uint8_t> current_rung;
    // None until the first traffic reading with a delta: before it nothing is known either way.
    std::optional<bool> traffic_alive;
    CoreState public_state = CoreState::Clean;  // "public" in the report

    bool operator==(const DiagnosticsSnapshot&) const = default;
};

DiagnosticsSnapshot snapshot_core(const DiagnosisCore& core, uint64_t now_ms);

// A slot's guard with the value it guards. std::mutex cannot be poisoned, so no poison state
// comes with it.
template <class T>
struct SlotGuard {
    std::unique_lock<std::mutex> lock;
    T& value;
};

SlotGuard<std::optional<DiagnosticsSnapshot>> lock_diag_snapshot();
// Replaces the slot's snapshot under its lock.
void store_diag_snapshot(DiagnosticsSnapshot snapshot);

SlotGuard<std::optional<uint64_t>> lock_manual_rung();
std::optional<uint64_t> read_manual_rung();
void store_manual_rung(std::optional<uint64_t> rung);

// The user's session across a reconnect that the engine itself asked for: a fresh connect
// configuration, no option left, heals used up. The page answers each with a new connect at
// once and goes on counting one session; the diagnostics count goes on with it. Instants are on
// the boot clock in ms: when the reconnect was asked and when the user's session began.
struct SessionCarry {
    int64_t asked_at = 0;
    int64_t began_at = 0;
};
// A connect that starts later than this after the request is the user's own, not the answer.
inline constexpr int64_t kSessionCarryMs = 60000;
// Replaces the carry slot's value (a process-wide slot of its own, which the teardown keeps).
void note_session_carry(SessionCarry carry);
// Empties the slot; gives how long the user's session has run at `connect_at` when the request
// came no more than kSessionCarryMs before it.
std::optional<uint64_t> take_session_carry(int64_t connect_at);

// Empties both slots, one lock at a time (the teardown's step).
void clear_diagnosis_slots();

}  // namespace pelbux::ladder
