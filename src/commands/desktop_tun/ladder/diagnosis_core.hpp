// The diagnosis core: the per-session evidence engine. A plain value without threads, locks,
// clock or input/output; every call is handed now_ms, whole milliseconds since the session's
// start, the core's only time base.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commands/desktop_tun/config/core_vocabulary.hpp"
#include "commands/desktop_tun/ladder/core_verdict.hpp"

namespace pelbux::ladder {

// Per-rung statistics of one rung the core has heard of.
struct RungStat {
    std::optional<uint64_t> quarantined_until;  // not a candidate while now_ms < this
    uint32_t verdict = 3;                       // last verdict code
    uint32_t ms = 0;                            // measurement of the last verdict (Ok)
    uint32_t ok_streak = 0;
    bool listed = false;  // belongs to a relay group; sticky once set
    uint8_t relay_group = 0;
    std::string endpoint;  // "host:port" of the rung's first hop; empty when not told
    // Last probe round through the rung in which every target failed; a pass through it clears.
    std::optional<uint64_t> probe_failed_at;

    bool operator==(const RungStat&) const = default;
};

// The tunnel through the rung carried nothing in a recent probe round: a scan that reaches its
// entry does not make it a candidate, and it counts as failed when the ladder is judged dead.
bool probe_failed(const RungStat& s, uint64_t now_ms);

// Two rungs meet the network at the same first hop: the same endpoint when both name one, else
// (an endpoint not told) the same relay group.
bool same_entry(const RungStat& a, const RungStat& b);

enum class LossState : uint8_t { Idle = 0, Episode = 1, Unarmed = 2 };

// The six counters of one supervisor tick that the core keeps.
struct TickCounters {
    uint32_t attempts = 0;
    uint32_t timeouts = 0;
    uint32_t resets = 0;
    uint32_t transport_errors = 0;
    uint32_t dials = 0;
    uint32_t stalls = 0;
    // Requests whose outcome line named an error of no class (a REALITY handshake refused, a
    // proxy's own error): failed all the same.
    uint32_t failures = 0;
    // Bytes the tunnel device received over the tick: what came back to the programs.
    uint64_t rx = 0;
    bool rx_measured = false;

    bool operator==(const TickCounters&) const = default;
};

// The requests of a tick: its request lines, or its dials to the entry when no request got
// through to a request line (a dial that failed ends before one).
uint64_t tick_requests(const TickCounters& t);
// Requests of a tick that failed: time-outs, resets, failures of no class and stalls.
uint64_t tick_bad(const TickCounters& t);
// The tick had requests and the device received almost nothing for them: none got an answer.
bool silent_tick(const TickCounters& t);

struct PulseSample {
    uint64_t time = 0;
    TickCounters counters;
};

// One request the probes made through the tunnel that came back: whether its answer took
// longer than the opening budget.
struct ProbeOpening {
    uint64_t time = 0;
    bool slow = false;
};

struct TrafficSample {
    uint64_t time = 0;
    uint64_t rx = 0;
    uint64_t tx = 0;
};

struct DiagnosisCore {
    std::optional<uint64_t> round_stamp;
    std::map<uint8_t, RungStat> rungs;
    uint32_t scan_rounds = 0;
    uint32_t dead_rounds = 0;
    std::optional<uint64_t> last_realcert;
    std::map<uint8_t, uint64_t> realcert_rungs;
    bool tls_sub = false;
    uint32_t tls_sub_rounds = 0;
    std::optional<uint64_t> reset_last;
    std::set<uint8_t> reset_rungs;
    uint32_t reset_episodes = 0;
    uint32_t reset_clean_ticks = 0;
    bool content_reset = false;
    std::optional<uint64_t> ip_ok;
    std::optional<uint64_t> dns_flood;
    std::optional<uint64_t> dns_latched;
    std::vector<uint64_t> dns_failures;
    bool dns_broken = false;
    std::optional<uint64_t> freeze_seen;
    std::optional<uint64_t> assessed_since;
    // A session that continues the user's earlier one (the reconnect the engine asked for): how
    // long that one had run when this session's time 0 began. The session's length counts from
    // there rather than from this core's first assessment.
    std::optional<uint64_t> carried_ms;
    std::optional<uint64_t> clean_since;
    std::optional<uint64_t> stuck_since;
    LossState loss_state = LossState::Unarmed;
    uint64_t loss_last = 0;
    std::optional<uint64_t> episode_start;
    uint64_t grace_from = 0;
    std::optional<TickCounters> last_counters;
    uint32_t volume_failures = 0;
    uint32_t lossy_ticks = 0;
    uint32_t probe_failures = 0;
    uint32_t reset_ticks = 0;
    uint32_t volume_last = 0;
    bool success_after_episode = false;
    uint8_t current_rung = 0;
    std::vector<PulseSample> pulse_samples;
    std::vector<TrafficSample> traffic_samples;
    std::vector<ProbeOpening> probe_openings;
    bool traffic_measured = false;  // a TrafficDelta or a tick's device reading came in this session
    std::vector<uint8_t> rung_order;
    std::vector<CoreHistoryEntry> history;
    std::vector<uint64_t> switch_times;
    std::optional<CoreVerdict> last_verdict;
    std::optional<TickCounters> last_pulse;
    uint32_t tearing_ticks = 0;
    uint32_t stall_score = 0;
    uint32_t uplink_failures = 0;
    bool volume_throttle = false;
    bool alive = false;
    bool tearing_now = false;
    bool entry_freeze = false;
    bool hint_locked = false;
    bool uplink_down = false;
    std::optional<uint64_t> uplink_ok;  // last time the control probe passed
    std::optional<uint64_t> refused_at;  // last tick whose dials the entry mostly refused
    std::optional<uint64_t> probe_pass_at;  // last probe through the tunnel that passed
    // Last time small exchanges were seen to pass: a probe through the tunnel, or a tick whose
    // requests got their bytes back.
    std::optional<uint64_t> small_pass_at;
    // Consecutive measured ticks whose requests got almost nothing back (outside grace).
    uint32_t silent_ticks = 0;
    // Last time the core's REALITY client met a real certificate on the current rung.
    std::optional<uint64_t> realcert_here_at;
    // Last volume probe whose answer began and then stalled within its first segments while
    // small exchanges passed: the path drops full-size packets.
    std::optional<uint64_t> black_hole_at;
    uint32_t black_hole_readings = 0;  // on the current rung, across rebuilds on it
    CoreState state = CoreState::Clean;
};

// --- Events -------------------------------------------------------------------------------------

// code: 0 passed, 1 worked, 2 failed (time-out), 3 reset, 4 refused, 5 name did not resolve.
// kind: 0 echo, 1 connectivity check, 2 resolver address, 3 video path, 4 uplink control.
struct ProbeOutcome {
    uint32_t code = 0;
    uint32_t value = 0;
    uint32_t ms = 0;
    uint8_t kind = 0;
};
struct RungProbe {
    uint32_t verdict = 0;  // verdict code
    uint32_t ms = 0;
    bool listed = false;
    uint8_t relay_group = 0;
    uint8_t rung = 0;
    std::string endpoint;  // "host:port" of the rung's first hop; empty when not known
};
// One supervisor tick's counters; counts past 32 bits arrive as 4294967295.
struct PulseCounters {
    uint32_t attempts = 0;
    uint32_t timeouts = 0;
    uint32_t resets = 0;
    uint32_t transport_errors = 0;
    uint32_t resolve_failures = 0;
    uint32_t dials = 0;
    uint32_t stalls = 0;
    uint32_t refusals = 0;  // dials the entry refused
    uint32_t failures = 0;  // requests failed with an error of no class
    std::optional<uint64_t> rx;  // bytes the tunnel device received over the tick
};
struct RealCertSeen {
    uint8_t rung = 0;
};
struct VolumeProbe {
    uint32_t received = 0;
    uint32_t ms = 0;
    bool ok = false;
    bool answered = true;  // some attempt's mirror sent its status line
    bool stalled = false;  // an attempt's body began and then stopped coming
    // Attempts whose status line came, and those of them that came after the opening budget.
    uint32_t openings = 0;
    uint32_t slow_openings = 0;
};
struct TrafficDelta {
    uint64_t rx = 0;
    uint64_t tx = 0;
    uint32_t interval_ms = 0;
};
struct SwitchDone {
    uint8_t rung = 0;
};
struct UplinkChanged {
    uint8_t code = 0;
};
struct Resumed {
    uint64_t gap_ms = 0;
};

using CoreEvent = std::variant<ProbeOutcome, RungProbe, PulseCounters, RealCertSeen, VolumeProbe,
                               TrafficDelta, NetworkHint, SwitchDone, UplinkChanged, Resumed>;

// --- Operations ---------------------------------------------------------------------------------

DiagnosisCore new_core();
// Applies the event at now_ms, then refreshes the latches at the same time.
void core_feed(DiagnosisCore& core, uint64_t now_ms, CoreEvent event);

struct CoreRefresh {
    std::vector<CoreDiagnosis> diagnoses;
    CoreState state = CoreState::Clean;
};
CoreRefresh core_refresh(DiagnosisCore& core, uint64_t now_ms);

// Live traffic over the recent samples: bytes came back for the requests made.
bool loss_volume_test(const DiagnosisCore& core, uint64_t now_ms);

// Share (percent) of the last 60 s's requests that stalled or failed without a time-out or reset
// line, of its connections to the entry that stalled, or of the probes' answers through the
// tunnel that came after the opening budget, whichever is largest (outside the grace period),
// when the window holds enough of them to tell (kLossShareRequests requests or kLossShareDials
// connections over two ticks or more; kLossShareOpenings answers with kLossSlowOpenings slow).
std::optional<uint64_t> sustained_loss_pct(const DiagnosisCore& core, uint64_t now_ms);
// A sustained share of failed requests at or above this is heavy loss.
inline constexpr uint64_t kHeavyLossPct = 15;
inline constexpr uint64_t kLossShareRequests = 20;
inline constexpr uint64_t kLossShareDials = 10;
// A probe's answer through the tunnel is slow past this (the volume probe's opening budget): on
// a lossy path a dropped segment waits for its retransmission, a second or more.
inline constexpr uint32_t kProbeOpenBudgetMs = 1200;
inline constexpr uint64_t kLossShareOpenings = 6;
inline constexpr uint64_t kLossSlowOpenings = 2;

// The core's REALITY client met real certificates on the current rung within the last minute.
bool realcert_here(const DiagnosisCore& core, uint64_t now_ms);
// A black-hole reading stands (a volume probe stalled at its first segments, within 10 min).
bool black_hole(const DiagnosisCore& core, uint64_t now_ms);

// Some pulse or traffic sample is at most 150 s old.
bool has_recent_samples(const DiagnosisCore& core, uint64_t now_ms);

// Ok rungs out of quarantine as (rung, ms), fastest first.
std::vector<std::pair<uint8_t, uint32_t>> core_candidates(const DiagnosisCore& core,
                                                          bool exclude_current,
                                                          uint8_t current_rung, uint64_t now_ms);
// Re-sorts candidates by the network hint's rung order while it applies.
void rung_order_sort(const DiagnosisCore& core, std::vector<std::pair<uint8_t, uint32_t>>& list);
uint32_t ok_rung_count(const DiagnosisCore& core);
// Ok rungs whose tunnel has not failed a recent probe round: none over two scan rounds is a
// dead ladder.
uint32_t passing_rung_count(const DiagnosisCore& core, uint64_t now_ms);
uint32_t realcert_rung_count(const DiagnosisCore& core);

// The content-reset classifier over one tick's attempts, timeouts and resets.
void content_reset_classifier(DiagnosisCore& core, uint64_t now_ms, uint32_t attempts,
                              uint32_t timeouts, uint32_t resets);

// A sample or time lies within window_ms when it is at least now - window (clamped at 0).
inline uint64_t window_cutoff(uint64_t now_ms, uint64_t window_ms) {
    return now_ms > window_ms ? now_ms - window_ms : 0;
}
// now - then, 0 when then lies in the future.
inline uint64_t ms_since(uint64_t now_ms, uint64_t then) {
    return now_ms > then ? now_ms - then : 0;
}

}  // namespace pelbux::ladder
