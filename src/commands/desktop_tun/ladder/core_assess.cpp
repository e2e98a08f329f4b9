/*
 * Turns the evidence gathered in a DiagnosisCore into one verdict: a state, diagnoses, a strategy
 * and a reason with its numbers. core_assess drives the work: core_refresh first brings latches
 * and timers up to date, core_evidence then takes a snapshot, and the rules read that snapshot
 * without touching the core. The rules form two cascades in which the first match wins, so their
 * order is part of the behaviour: decide takes the urgent cases and hands what is left to
 * core_decide. The result goes into the core as last_verdict and, when it differs enough from the
 * newest entry, into the history. The last functions render a verdict as log text.
 */
#include "commands/desktop_tun/ladder/core_assess.hpp"
#include "commands/desktop_tun/ladder/core_timing.hpp"

#include <algorithm>
#include <limits>

namespace pelbux::ladder {
namespace {

using enum CoreFact;
using enum CoreReason;

using core_timing::kSwitchWindowMs;
constexpr uint64_t kBrakeMs = 180000;
// kBrakeMs in seconds, shown as a fact of SwitchBrake; the two must change together. It is the
// whole length of the brake, not the time remaining.
constexpr uint64_t kBrakeSeconds = 180;
constexpr uint64_t kStuckMs = 60000;
constexpr uint64_t kReturnAfterMs = 600000;
using core_timing::add_sat64;
using core_timing::kEpisodeGapMs;

// One request can be counted bad more than once (a stall and a timeout, say), so the bad count is
// capped at the requests: 50 bad of 40 gives 100, 12 of 40 gives 30. The division rounds down.
uint64_t loss_percent(const TickCounters& t) {
    const uint64_t requests = tick_requests(t);
    if (requests == 0) return 0;
    return std::min(requests, tick_bad(t)) * 100 / requests;
}

bool contains(const std::vector<CoreDiagnosis>& d, CoreDiagnosis x) {
    return std::find(d.begin(), d.end(), x) != d.end();
}

CoreDecision hold(CoreReason reason, std::vector<CoreFactValue> facts = {}) {
    return {CoreStrategy{CoreStrategyKind::Hold}, reason, std::move(facts), std::nullopt};
}
CoreDecision wait(CoreReason reason, std::vector<CoreFactValue> facts = {}) {
    return {CoreStrategy{CoreStrategyKind::Wait}, reason, std::move(facts), std::nullopt};
}
// The rung goes both into the strategy and into the decision. The other builders leave the
// decision's rung empty, which keeps the verdict's rule that a rung is present exactly for
// SwitchTo.
CoreDecision switch_to(uint8_t rung, SwitchClass cls, CoreReason reason,
                       std::vector<CoreFactValue> facts) {
    CoreStrategy s{CoreStrategyKind::SwitchTo};
    s.rung = rung;
    s.switch_class = cls;
    return {s, reason, std::move(facts), rung};
}
// For strategies without a rung. GiveUp has a payload too, its terminal, which the caller sets
// afterwards.
CoreDecision with_kind(CoreStrategyKind kind, CoreReason reason, std::vector<CoreFactValue> facts) {
    return {CoreStrategy{kind}, reason, std::move(facts), std::nullopt};
}

uint64_t len(const std::vector<std::pair<uint8_t, uint32_t>>& v) {
    return v.size();
}

}  // namespace

// Expects core_refresh to have run for the same instant: stuck_since, clean_since and the latches
// behind the diagnoses are read here as that call left them.
CoreEvidence core_evidence(const DiagnosisCore& c, uint64_t now, std::vector<CoreDiagnosis> diagnoses) {
    CoreEvidence ev;
    ev.supervising = c.loss_state != LossState::Unarmed;
    ev.current_rung = c.current_rung;
    ev.diagnoses = std::move(diagnoses);
    // The Episode state stays set until a later event changes it, so the time of the last lossy
    // tick has to be checked too: with loss_last at 100000 the episode is over from 220000 on.
    ev.episode_active = c.loss_state == LossState::Episode && now < add_sat64(c.loss_last, kEpisodeGapMs);

    // The current rung is left out only while supervising; before the first SwitchDone no rung is
    // in use, so all may be offered. The list comes sorted by latency, and rung_order_sort then
    // puts the hinted order first unless the hint is empty or locked.
    ev.candidates_a = core_candidates(c, ev.supervising, c.current_rung, now);
    rung_order_sort(c, ev.candidates_a);
    auto cur = c.rungs.find(c.current_rung);
    const bool current_listed = cur != c.rungs.end() && cur->second.listed;
    if (ev.supervising && current_listed) {
        // Away from the frozen entry: the current rung's endpoint (its relay group when no
        // endpoint is known).
        const RungStat& here = cur->second;
        ev.candidates_b = core_candidates(c, true, c.current_rung, now);
        // Rungs never listed are kept, because a probe stores the relay group and endpoint for
        // listed rungs alone and there is nothing to compare. The lookup cannot miss: the
        // candidates were taken from this same map.
        std::erase_if(ev.candidates_b, [&](const auto& cand) {
            const RungStat& s = c.rungs.at(cand.first);
            return s.listed && same_entry(s, here);
        });
        rung_order_sort(c, ev.candidates_b);
    } else {
        ev.candidates_b = ev.candidates_a;
    }

    ev.traffic_alive = loss_volume_test(c, now);
    ev.recent_samples = has_recent_samples(c, now);
    const uint64_t switch_cut = window_cutoff(now, kSwitchWindowMs);
    std::optional<uint64_t> latest;
    for (uint64_t t : c.switch_times) {
        // switch_times is pruned only when a new switch is recorded, so old entries can still be
        // there and must be skipped.
        if (t < switch_cut) continue;
        ++ev.switches;
        latest = latest ? std::max(*latest, t) : t;
    }
    // Three switches within ten minutes stop further ones until three minutes after the latest:
    // switches at 700000, 800000 and 900000 brake until 1080000.
    ev.brake = ev.switches >= 3 && latest && now < add_sat64(*latest, kBrakeMs);
    if (ev.supervising) {
        for (const auto& [rung, s] : c.rungs) {
            // Looks for a better rung than the current one, a lower number being preferred. The
            // break relies on the map running in ascending order, which also makes the first match
            // the lowest.
            if (rung >= c.current_rung) break;
            const bool quarantined = s.quarantined_until && now < *s.quarantined_until;
            // Two passing scans in a row are required, so a rung that has just come back does not
            // draw a return at once.
            if (s.verdict == 0 && s.ok_streak >= 2 && !quarantined && !probe_failed(s, now)) {
                ev.return_target = rung;
                break;
            }
        }
    }
    // The same minute that core_refresh uses to set DnsBroken. The latch outlives it by up to two
    // minutes, so a DnsSettling verdict can carry a count of 0.
    const uint64_t dns_cut = window_cutoff(now, 60000);
    ev.dns_fails = static_cast<uint64_t>(std::count_if(
        c.dns_failures.begin(), c.dns_failures.end(), [dns_cut](uint64_t t) { return t >= dns_cut; }));
    // Cleared by a switch and not filled during the grace period, so for a while after a switch
    // these fields keep their zeros and last_tick_clean is false.
    if (c.last_counters) {
        const TickCounters& t = *c.last_counters;
        ev.last_tick_clean = t.attempts >= 5 && loss_percent(t) <= 10 && t.transport_errors < 10 &&
                             !silent_tick(t);
        ev.loss_pct = loss_percent(t);
        ev.last_resets = t.resets;
        ev.last_timeouts = t.timeouts;
        ev.last_transport_errors = t.transport_errors;
    }
    // Either two failed volume probes, or an episode of three lossy ticks during which a probe
    // still passed: small requests get through while the bulk of the traffic fails.
    ev.volume_confirmed =
        ev.supervising && (c.volume_failures >= 2 ||
                           (ev.episode_active && c.lossy_ticks >= 3 && c.success_after_episode));
    // lossy_ticks keeps its last value after an episode has run out, hence the zero.
    ev.windows = ev.episode_active ? c.lossy_ticks : 0;
    ev.reset_heavy = ev.supervising && c.reset_ticks >= 2;
    ev.reset_spread = c.reset_rungs.size() >= 2;
    if (c.tls_sub && c.scan_rounds > c.tls_sub_rounds)
        ev.rounds_since_substitution = c.scan_rounds - c.tls_sub_rounds;
    // dead_rounds counts closed rounds, and a round is closed by the first probe of the next one.
    // The round still open is added here: one closed dead round plus a current one without a
    // passing rung gives 2, enough for GiveUp.
    if (c.round_stamp && passing_rung_count(c, now) == 0)
        ev.dead_rounds_now = uint64_t{c.dead_rounds} + 1;
    ev.current_is_realcert = ev.supervising && cur != c.rungs.end() && cur->second.verdict == 2;
    // Unlike last_counters, last_pulse is also set during the grace period and before supervision,
    // so dials and stalls can be present while the loss fields are zero.
    if (c.last_pulse) {
        ev.dials = c.last_pulse->dials;
        ev.stalls = c.last_pulse->stalls;
    }
    if (c.stuck_since) ev.stuck_ms = ms_since(now, *c.stuck_since);
    if (c.clean_since) ev.clean_ms = ms_since(now, *c.clean_since);
    ev.realcert_rungs = realcert_rung_count(c);

    ev.uplink_down = c.uplink_down;
    ev.uplink_alive = c.uplink_ok.has_value() && !c.uplink_down;
    ev.uplink_failures = c.uplink_failures;
    ev.probe_failures = c.probe_failures;
    ev.stall_score = c.stall_score;
    ev.tearing_now = c.tearing_now;
    ev.tearing_ticks = c.tearing_ticks;
    ev.alive = c.alive;
    ev.volume_failures = c.volume_failures;
    ev.volume_last = c.volume_last;
    ev.reset_ticks = c.reset_ticks;
    ev.realcert_here = ev.supervising && realcert_here(c, now);
    ev.black_hole = ev.supervising && black_hole(c, now);
    ev.black_hole_readings = c.black_hole_readings;
    if (ev.supervising) {
        if (auto pct = sustained_loss_pct(c, now); pct && *pct >= kHeavyLossPct) ev.heavy_loss_pct = pct;
    }
    return ev;
}

// Only builds the decision and its facts; the brake, the traffic veto and an empty list are for
// the caller to check, as switch_attempt does.
CoreDecision core_switch(const CoreEvidence& ev, CoreSwitchType type, uint8_t target) {
    std::vector<CoreFactValue> facts{{From, ev.supervising ? ev.current_rung : target},
                                     {Candidates, len(ev.candidates_a)}};
    switch (type) {
        case CoreSwitchType::ContentReset:
            facts.insert(facts.end(), {{Resets, ev.last_resets},
                                       {Timeouts, ev.last_timeouts},
                                       {Windows, ev.reset_ticks}});
            return switch_to(target, SwitchClass::Failure, ContentResetSwitch, std::move(facts));
        case CoreSwitchType::Throttle:
            facts.insert(facts.end(), {{VolumeFails, ev.volume_failures},
                                       {VolumeBytes, ev.volume_last},
                                       {Windows, ev.windows},
                                       {Pct, ev.loss_pct}});
            return switch_to(target, SwitchClass::Quality, ThrottleSwitch, std::move(facts));
        case CoreSwitchType::Mitm:
            facts.push_back({Rungs, ev.realcert_rungs});
            return switch_to(target, SwitchClass::Escape, MitmEscape, std::move(facts));
        case CoreSwitchType::EntryFreeze:
            facts.insert(facts.end(),
                         {{Dials, ev.dials}, {Stalls, ev.stalls}, {Windows, ev.stall_score}});
            return switch_to(target, SwitchClass::Failure, EntryFreezeSwitch, std::move(facts));
    }
    return hold(NoEvidenceYet);
}

// The closing cascade, also reached from switch_attempt when a switch has no target. The diagnoses
// come first, so the switches further down (stuck, tearing, planned return) happen only when none
// is present.
CoreDecision core_decide(const CoreEvidence& ev) {
    const auto& d = ev.diagnoses;
    const uint64_t a_len = len(ev.candidates_a);
    if (contains(d, CoreDiagnosis::TlsSubstitution))
        return with_kind(CoreStrategyKind::EnableBypass, ProviderIntercepts,
                         {{Rungs, ev.realcert_rungs}, {Candidates, a_len}});
    // Resets on two different rungs show that changing rungs does not help. The Rungs fact is the
    // threshold, not the size of the set.
    if (contains(d, CoreDiagnosis::ContentReset) && ev.reset_spread)
        return with_kind(CoreStrategyKind::EnableBypass, ContentResetFutile,
                         {{Rungs, 2}, {Resets, ev.last_resets}, {Timeouts, ev.last_timeouts}});
    if (contains(d, CoreDiagnosis::ContentReset) && ev.reset_heavy && a_len == 0)
        return with_kind(CoreStrategyKind::EnableBypass, ContentResetFutile,
                         {{Resets, ev.last_resets}, {Candidates, 0}});
    // Every rung failed two rounds, by its scan or by a probe round through it that heard
    // nothing: over a live uplink that is the path itself, whatever the failure looked like (a
    // blackhole and a dead node give no reset or volume evidence).
    if (a_len == 0 && ev.dead_rounds_now >= 2 &&
        (ev.reset_heavy || ev.volume_confirmed || ev.rounds_since_substitution >= 2 ||
         ev.uplink_alive)) {
        CoreDecision g = with_kind(CoreStrategyKind::GiveUp, NoOptionsLeft,
                                   {{Windows, ev.dead_rounds_now}, {Candidates, 0}});
        g.strategy.terminal = CoreTerminal::AllRungsDead;
        return g;
    }
    if (contains(d, CoreDiagnosis::EntryFreeze))
        return hold(EntryFreezeNoTarget,
                    {{Dials, ev.dials}, {Stalls, ev.stalls}, {Candidates, len(ev.candidates_b)}});
    if (contains(d, CoreDiagnosis::VolumeThrottle))
        return hold(ev.volume_confirmed ? ThrottleNoTarget : ThrottlePending,
                    {{VolumeFails, ev.volume_failures}, {Windows, ev.windows}, {Candidates, a_len}});
    if (contains(d, CoreDiagnosis::ContentReset))
        return hold(ContentResetPending, {{Resets, ev.last_resets}, {Windows, ev.reset_ticks}});
    if (!ev.supervising) return wait(NoEvidenceYet);
    // No traffic veto is needed: core_refresh clears stuck_since as soon as traffic tests live.
    // Minutes round down, so 119999 ms reads as 1.
    if (ev.stuck_ms && a_len > 0 && *ev.stuck_ms >= kStuckMs && !ev.brake)
        return switch_to(ev.candidates_a.front().first, SwitchClass::Escape, StuckTooLong,
                         {{Minutes, *ev.stuck_ms / 60000}});
    if (ev.episode_active) return hold(LossWindowsPending, {{Windows, ev.windows}, {Pct, ev.loss_pct}});
    // A steady share of requests lost: the path is poor, and a switch would not mend a loss
    // that every rung shares (a rung that fails outright is left by the rules above).
    if (ev.heavy_loss_pct) return hold(LossWindowsPending, {{Windows, 0}, {Pct, *ev.heavy_loss_pct}});
    // A score of 1 is one suspicious tick; at 2 the core sets EntryFreeze, which is handled above.
    if (ev.stall_score > 0)
        return hold(EntryFreezePending,
                    {{Dials, ev.dials}, {Stalls, ev.stalls}, {Windows, ev.stall_score}});
    if (ev.tearing_now) {
        if (a_len > 0 && ev.tearing_ticks >= 2 && !ev.brake)
            return switch_to(ev.candidates_a.front().first, SwitchClass::Failure,
                             StreamTearingPersists,
                             {{Windows, ev.tearing_ticks}, {Attempts, ev.last_transport_errors}});
        return hold(StreamTearing, {{Attempts, ev.last_transport_errors}});
    }
    if (ev.alive) {
        // This leaves a rung that works, so it waits for ten clean minutes and for a moment
        // without live traffic.
        if (ev.return_target && ev.clean_ms >= kReturnAfterMs && !ev.brake && !ev.traffic_alive)
            return switch_to(*ev.return_target, SwitchClass::Quality, PlannedReturn,
                             {{Minutes, ev.clean_ms / 60000}});
        return hold(ChannelClean, {{Minutes, ev.clean_ms / 60000}});
    }
    return hold(NoEvidenceYet);
}

namespace {

// With no target, core_decide finds the answer for the same diagnosis, for example EnableBypass
// for heavy resets without candidates. It never calls back here, so there is no loop.
CoreDecision switch_attempt(const CoreEvidence& ev, CoreSwitchType type, bool list_b) {
    const auto& list = list_b ? ev.candidates_b : ev.candidates_a;
    if (list.empty() || !ev.supervising) return core_decide(ev);
    // Live traffic vetoes a switch from list A but not one from list B, which serves the entry
    // freeze.
    if (!list_b && ev.traffic_alive) return hold(TrafficVeto, {{Candidates, len(ev.candidates_a)}});
    if (ev.brake) return hold(SwitchBrake, {{Switches, ev.switches}, {Seconds, kBrakeSeconds}});
    return core_switch(ev, type, list.front().first);
}

// The first cascade. The uplink is judged before anything else, since no rung can carry traffic
// while it is down.
CoreDecision decide(const CoreEvidence& ev) {
    const auto& d = ev.diagnoses;
    if (ev.uplink_down) {
        // Two failures are waited out; the third asks for a rebuild.
        if (ev.uplink_failures <= 2) return wait(NetworkGone);
        return with_kind(CoreStrategyKind::Rebuild, UplinkRebuild, {{Attempts, ev.uplink_failures}});
    }
    // A dead ladder over a live uplink ends here, before its silent probes ask for a switch
    // that has no target.
    if (ev.candidates_a.empty() && ev.dead_rounds_now >= 2 && ev.uplink_alive) return core_decide(ev);
    // Between two and five silent probes, live traffic or a clean last tick overrules them; from
    // the sixth on they count regardless, the same limit core_refresh uses for the Interfered
    // state.
    if (d.empty() && ev.probe_failures >= 2 && ev.recent_samples &&
        (ev.probe_failures > 5 || !(ev.traffic_alive || ev.last_tick_clean))) {
        const std::vector<CoreFactValue> facts{{Attempts, ev.probe_failures}};
        if (ev.candidates_a.empty() || ev.brake) return hold(PathSilentNoTarget, facts);
        return switch_to(ev.candidates_a.front().first, SwitchClass::Escape, PathSilent, facts);
    }
    if (contains(d, CoreDiagnosis::DnsBroken)) return wait(DnsSettling, {{DnsFails, ev.dns_fails}});
    // The rung's own client met a real certificate: direct evidence against this rung alone,
    // no majority of rungs needed (that stays the rule for the host-wide substitution).
    if (ev.realcert_here && ev.current_is_realcert && !ev.candidates_a.empty())
        return switch_attempt(ev, CoreSwitchType::Mitm, false);
    // Resets already spread over two rungs skip the switch and reach the bypass rule in
    // core_decide.
    if (contains(d, CoreDiagnosis::ContentReset) && ev.reset_heavy && !ev.reset_spread)
        return switch_attempt(ev, CoreSwitchType::ContentReset, false);
    if (contains(d, CoreDiagnosis::VolumeThrottle) && ev.volume_confirmed)
        return switch_attempt(ev, CoreSwitchType::Throttle, false);
    // When the current rung is not itself affected there is nothing to escape from, and
    // core_decide answers with EnableBypass.
    if (contains(d, CoreDiagnosis::TlsSubstitution) && ev.current_is_realcert)
        return switch_attempt(ev, CoreSwitchType::Mitm, false);
    if (contains(d, CoreDiagnosis::EntryFreeze))
        return switch_attempt(ev, CoreSwitchType::EntryFreeze, true);
    if (ev.black_hole) {
        // Small exchanges pass, big ones die: the first reading asks for smaller segments on
        // this rung (its rebuilt core); a second one on it, smaller segments or not, looks for
        // a rung that carries big transfers. The short requests that pass are no veto.
        const std::vector<CoreFactValue> facts{{VolumeBytes, ev.volume_last},
                                               {Windows, ev.black_hole_readings}};
        if (ev.black_hole_readings >= 2 && !ev.candidates_a.empty() && !ev.brake)
            return switch_to(ev.candidates_a.front().first, SwitchClass::Quality, BlackHole, facts);
        return hold(BlackHole, facts);
    }
    return core_decide(ev);
}

}  // namespace

// One call is one assessment and changes the core: refresh, last_verdict and possibly the history.
CoreVerdict core_assess(DiagnosisCore& core, uint64_t now_ms) {
    if (!core.assessed_since) core.assessed_since = now_ms;
    CoreRefresh refreshed = core_refresh(core, now_ms);
    // The diagnoses are copied here, not moved, because the verdict takes the original list below.
    const CoreEvidence ev = core_evidence(core, now_ms, refreshed.diagnoses);
    CoreDecision decision = decide(ev);

    CoreVerdict v;
    v.diagnoses = std::move(refreshed.diagnoses);
    // Keeps the list from being empty. Clean needs a running clean_since; otherwise the honest
    // answer is Unknown.
    if (v.diagnoses.empty())
        v.diagnoses.push_back(core.clean_since ? CoreDiagnosis::Clean : CoreDiagnosis::Unknown);
    v.facts = std::move(decision.facts);
    v.rung = decision.rung;
    v.reason = decision.reason;
    v.strategy = decision.strategy;
    v.traffic_alive = loss_volume_test(core, now_ms);
    v.state = refreshed.state;

    // Facts and the rung do not make a new entry: minutes ticking up are one verdict.
    const auto& h = core.history;
    if (h.empty() || h.back().strategy != v.strategy.kind || h.back().state != v.state ||
        h.back().explanation.reason != v.reason || h.back().diagnoses != v.diagnoses) {
        // While equal verdicts repeat, this entry keeps the time, facts and rung of the first of
        // them; last_verdict below carries the newest.
        core.history.push_back({now_ms, v.state, v.strategy.kind, v.diagnoses, v.explanation(), v.rung});
        // Drops the oldest entries so that the newest 60 remain.
        if (core.history.size() > kCoreHistoryCap)
            core.history.erase(core.history.begin(),
                               core.history.end() - static_cast<std::ptrdiff_t>(kCoreHistoryCap));
    }
    core.last_verdict = v;
    return v;
}

std::string diagnoses_text(const std::vector<CoreDiagnosis>& diagnoses) {
    std::string out;
    for (size_t i = 0; i < diagnoses.size(); ++i) {
        if (i) out += '+';
        out += name_of(diagnoses[i]);
    }
    return out;
}

std::string reason_text(const CoreExplanation& e) {
    std::string out(name_of(e.reason));
    if (!e.facts.empty()) {
        out += " [";
        for (size_t i = 0; i < e.facts.size(); ++i) {
            if (i) out += ", ";
            out += name_of(e.facts[i].first);
            out += '=';
            out += std::to_string(e.facts[i].second);
        }
        out += ']';
    }
    if (e.rung) out += " → ступень " + std::to_string(*e.rung);
    return out;
}

// verdict_log_line picks these by position, so the order is fixed.
std::array<std::string, 4> verdict_log_values(const CoreVerdict& v) {
    return {diagnoses_text(v.diagnoses), std::string(name_of(v.state)),
            std::string(name_of(v.strategy.kind)), reason_text(v.explanation())};
}

std::string verdict_log_line(const CoreVerdict& v) {
    const auto parts = verdict_log_values(v);
    return "[desktop] Ядро: диагноз " + parts[0] + " | состояние " + parts[1] + " | стратегия " +
           parts[2] + " | " + parts[3];
}

}  // namespace pelbux::ladder
