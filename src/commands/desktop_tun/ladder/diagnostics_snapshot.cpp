/*
 * Copies the diagnosis core into a plain snapshot and keeps the process-wide slots for the latest
 * snapshot, the manual rung and the session carry. Each slot has a mutex of its own, and no
 * function here holds two of them at once, so they need no lock order. The carry is noted when a
 * reconnect is asked for and taken by the next connect, whose snapshots can then go on counting
 * the same session.
 */
#include "commands/desktop_tun/ladder/diagnostics_snapshot.hpp"

#include <limits>

namespace pelbux::ladder {
namespace {

// Process-wide and deliberately leaked: exit never races their destruction.
struct Slots {
    std::mutex snapshot_lock;
    std::optional<DiagnosticsSnapshot> snapshot;
    std::mutex manual_lock;
    std::optional<uint64_t> manual_rung;
    std::mutex carry_lock;
    std::optional<SessionCarry> carry;
};

Slots& slots() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static Slots* const s = new Slots;
    return *s;
}

// Code 0 is the one success and the one case that carries a latency; for the others the stored ms
// is dropped.
ProbeVerdict report_verdict(const RungStat& s) {
    if (s.verdict == 0) return ProbeVerdict::ok(s.ms);
    // A code past Reset comes from no probe; it is shown as the catch-all failure.
    auto code = verdict_code_from(s.verdict);
    return ProbeVerdict::of(code ? *code : VerdictCode::Timeout);
}

}  // namespace

DiagnosticsSnapshot snapshot_core(const DiagnosisCore& core, uint64_t now_ms) {
    DiagnosticsSnapshot snap;
    const bool armed = core.loss_state != LossState::Unarmed;
    // The last verdict supplies state and diagnoses together, so the two agree. Before the first
    // verdict the core's own state is used and the diagnoses stay empty.
    if (core.last_verdict) {
        snap.diagnoses = core.last_verdict->diagnoses;
        snap.public_state = core.last_verdict->state;
    } else {
        snap.public_state = core.state;
    }
    snap.rungs.reserve(core.rungs.size());
    for (const auto& [rung, s] : core.rungs) {
        RungReport r;
        r.verdict = report_verdict(s);
        r.ok_streak = s.ok_streak;
        // The end instant itself is already free: quarantined until 5000, a rung is reported as
        // quarantined at 4999 and no longer at 5000.
        r.quarantined = s.quarantined_until && *s.quarantined_until > now_ms;
        // While the loss state is unarmed no rung is marked current, which matches current_rung
        // being left empty below.
        r.current = armed && rung == core.current_rung;
        r.rung = rung;
        snap.rungs.push_back(r);
    }
    snap.history = core.history;
    snap.at_ms = now_ms;
    // The carry is the session's length when this connect began, so now_ms is added to it: 90000
    // carried and now_ms 5000 give 95000. Without a carry the count runs from the first assessment
    // and is 0 before it.
    if (core.carried_ms)
        snap.session_ms = *core.carried_ms + now_ms;
    else
        snap.session_ms = core.assessed_since ? ms_since(now_ms, *core.assessed_since) : 0;
    snap.scan_rounds = core.scan_rounds;
    constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
    snap.switches_in_session =
        static_cast<uint32_t>(core.switch_times.size() > kMax ? kMax : core.switch_times.size());
    if (armed) snap.current_rung = core.current_rung;
    if (core.traffic_measured) snap.traffic_alive = loss_volume_test(core, now_ms);
    return snap;
}

// The guard owns the lock, and value is a reference into the slot: it may be used only while the
// guard lives.
SlotGuard<std::optional<DiagnosticsSnapshot>> lock_diag_snapshot() {
    Slots& s = slots();
    return {std::unique_lock(s.snapshot_lock), s.snapshot};
}

void store_diag_snapshot(DiagnosticsSnapshot snapshot) {
    std::optional<DiagnosticsSnapshot> old;
    {
        auto g = lock_diag_snapshot();
        old = std::exchange(g.value, std::move(snapshot));
    }
    // The replaced snapshot is dropped outside the lock.
}

SlotGuard<std::optional<uint64_t>> lock_manual_rung() {
    Slots& s = slots();
    return {std::unique_lock(s.manual_lock), s.manual_rung};
}

std::optional<uint64_t> read_manual_rung() {
    // The temporary guard lives until the end of the return statement, so the value is copied out
    // while the lock is still held.
    return lock_manual_rung().value;
}

void store_manual_rung(std::optional<uint64_t> rung) {
    lock_manual_rung().value = rung;
}

void note_session_carry(SessionCarry carry) {
    Slots& s = slots();
    std::lock_guard lk(s.carry_lock);
    s.carry = carry;
}

// The slot is emptied whether or not the carry is accepted, so one note serves one connect at
// most.
std::optional<uint64_t> take_session_carry(int64_t connect_at) {
    Slots& s = slots();
    std::optional<SessionCarry> c;
    {
        std::lock_guard lk(s.carry_lock);
        c = std::exchange(s.carry, std::nullopt);
    }
    // Asked at 100000, begun at 40000, connect at 130000: the wait of 30000 is within the limit
    // and the result is 90000. A wait of exactly 60000 still counts. The last test keeps the
    // difference from going negative before the unsigned cast.
    if (!c || connect_at < c->asked_at || connect_at - c->asked_at > kSessionCarryMs ||
        c->began_at > connect_at)
        return std::nullopt;
    return static_cast<uint64_t>(connect_at - c->began_at);
}

void clear_diagnosis_slots() {
    std::optional<DiagnosticsSnapshot> old;
    {
        auto g = lock_diag_snapshot();
        old = std::exchange(g.value, std::nullopt);
    }
    // The block above has released the snapshot lock by now, and this temporary guard lasts for
    // one statement.
    lock_manual_rung().value.reset();
}

}  // namespace pelbux::ladder
