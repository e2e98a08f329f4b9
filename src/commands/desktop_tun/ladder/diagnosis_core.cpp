#include "commands/desktop_tun/ladder/diagnosis_core.hpp"
#include "commands/desktop_tun/ladder/core_timing.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace pelbux::ladder {

bool same_entry(const RungStat& a, const RungStat& b) {
    if (!a.endpoint.empty() && !b.endpoint.empty()) return a.endpoint == b.endpoint;
    return a.relay_group == b.relay_group;
}

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Windows of the evidence lists, and the latch and episode times.
constexpr uint64_t kDnsWindowMs = 60000;
constexpr uint64_t kSampleWindowMs = 150000;
using core_timing::kSwitchWindowMs;
constexpr uint64_t kGraceMs = 20000;
using core_timing::kEpisodeGapMs;
constexpr uint64_t kResetEpisodeGapMs = 120000;
constexpr uint64_t kFreezeQuarantineMs = 120000;
constexpr uint64_t kLongQuarantineMs = 600000;
constexpr uint64_t kResumeWipeMs = 60000;
constexpr uint64_t kTlsReleaseMs = 1800000;
constexpr uint64_t kTlsWindowMs = 600000;
constexpr uint64_t kDnsLatchHoldMs = 179999;
constexpr uint64_t kFreezeExpiryMs = 180000;
constexpr uint64_t kDnsFloodMs = 60000;
constexpr uint64_t kRefusedHoldMs = 30000;
constexpr uint64_t kProbeFailHoldMs = 600000;
constexpr uint64_t kLiveBytes = 262144;
constexpr uint32_t kVolumeGoodBytes = 49152;
// A connection the TUN stack accepted and the path never answered brings back only the stack's
// own handshake, acknowledgements and close: about 150 to 220 bytes. An answered request brings
// back its answer besides: a bare HTTP reply of a few hundred bytes makes about 450, a TLS
// server flight kilobytes. The line between them is drawn at 320 bytes a request.
constexpr uint64_t kSilentBytesPerRequest = 320;
constexpr uint64_t kSilentMinRequests = 3;
constexpr uint64_t kAliveBytes = 16384;
constexpr uint64_t kAliveBytesPerRequest = kSilentBytesPerRequest;
constexpr uint64_t kLiveWindowMs = 60000;
constexpr uint64_t kRealcertHereMs = 60000;
// A volume answer that stops within its first full-size segments (or a cut of long flows).
constexpr uint32_t kBlackHoleBytes = 24576;
constexpr uint64_t kBlackHoleHoldMs = 600000;
constexpr uint64_t kSmallPassMs = 120000;

void inc(uint32_t& v) {
    if (v < kU32Max) ++v;
}
uint32_t add_sat(uint32_t a, uint32_t b) {
    uint64_t s = uint64_t{a} + b;
    return s > kU32Max ? kU32Max : static_cast<uint32_t>(s);
}
using core_timing::add_sat64;

bool reset_dominated(uint32_t attempts, uint32_t timeouts, uint32_t resets) {
    return resets >= 10 && uint64_t{resets} >= 3 * uint64_t{timeouts} + 3 &&
           uint64_t{resets} * 100 >= uint64_t{attempts} * 35;
}

// What came back decides: the bytes the programs sent say nothing of the path.
bool live_traffic(uint64_t rx, uint64_t tx) {
    return rx >= kLiveBytes / 2 && rx >= tx / 8;
}

template <class List>
void prune(List& list, uint64_t cutoff) {
    std::erase_if(list, [cutoff](const auto& e) {
        if constexpr (std::is_integral_v<std::decay_t<decltype(e)>>) {
            return e < cutoff;
        } else {
            return e.time < cutoff;
        }
    });
}

bool grace_tick(const DiagnosisCore& c, uint64_t now) {
    return now < add_sat64(c.grace_from, kGraceMs);
}
bool unarmed(const DiagnosisCore& c) {
    return c.loss_state == LossState::Unarmed;
}
bool episode_running(const DiagnosisCore& c, uint64_t now) {
    return c.loss_state == LossState::Episode && now < add_sat64(c.loss_last, kEpisodeGapMs);
}

RungStat& quarantine(DiagnosisCore& c, uint8_t rung, uint64_t now, uint64_t d) {
    RungStat& s = c.rungs[rung];  // a new entry carries the quarantine defaults
    s.quarantined_until = add_sat64(now, d);
    return s;
}

void reset_grace(DiagnosisCore& c, uint64_t now) {
    if (!unarmed(c)) c.loss_state = LossState::Idle;
    c.episode_start.reset();
    c.grace_from = now;
    c.last_counters.reset();
    c.volume_failures = 0;
    c.lossy_ticks = 0;
    c.probe_failures = 0;
    c.reset_ticks = 0;
    c.volume_last = 0;
    c.success_after_episode = false;
}

void mark_alive(DiagnosisCore& c) {
    c.alive = true;
    c.uplink_down = false;
}

void push_dns_failure(DiagnosisCore& c, uint64_t now) {
    c.dns_failures.push_back(now);
    prune(c.dns_failures, window_cutoff(now, kDnsWindowMs));
}

void clear_dns_evidence(DiagnosisCore& c) {
    c.ip_ok.reset();
    c.dns_flood.reset();
    c.dns_latched.reset();
    c.dns_failures.clear();
    c.dns_broken = false;
}

void clear_reset_classifier(DiagnosisCore& c) {
    c.reset_last.reset();
    c.reset_rungs.clear();
    c.reset_episodes = 0;
    c.reset_clean_ticks = 0;
    c.content_reset = false;
}

void prune_samples(DiagnosisCore& c, uint64_t now) {
    const uint64_t cutoff = window_cutoff(now, kSampleWindowMs);
    prune(c.pulse_samples, cutoff);
    prune(c.traffic_samples, cutoff);
    prune(c.probe_openings, cutoff);
}

void throttle(DiagnosisCore& c, uint64_t now) {
    c.volume_throttle = true;
    quarantine(c, c.current_rung, now, kLongQuarantineMs);
}

bool throttle_episode(const DiagnosisCore& c, uint64_t now) {
    return episode_running(c, now) && c.lossy_ticks >= 3 && c.success_after_episode;
}

void on(DiagnosisCore& c, uint64_t now, const ProbeOutcome& e) {
    if (e.kind == 4) {
        c.uplink_down = e.code >= 2;
        if (e.code < 2) {
            c.uplink_failures = 0;
            c.uplink_ok = now;
        } else {
            inc(c.uplink_failures);
        }
        return;
    }
    auto cur = c.rungs.find(c.current_rung);
    // The requests the probes made through the tunnel (not the uplink's control probe, and not
    // the local exit's path) and that came back, slow or in time: a share of slow ones is loss.
    if (e.code == 0 && e.kind <= 2) {
        c.probe_openings.push_back({now, e.ms > kProbeOpenBudgetMs});
        prune_samples(c, now);
    }
    if (e.code < 2) {
        mark_alive(c);
        c.probe_pass_at = now;
        c.small_pass_at = now;
        if (cur != c.rungs.end()) cur->second.probe_failed_at.reset();
        if (!unarmed(c)) {
            c.probe_failures = 0;
            if (c.episode_start && now >= *c.episode_start) c.success_after_episode = true;
        }
        if (e.kind == 2) {
            c.ip_ok = now;
        } else {
            // A name that resolved proves the resolver.
            c.dns_broken = false;
            c.dns_latched.reset();
            c.dns_flood.reset();
            c.dns_failures.clear();
        }
        return;
    }
    if (e.code == 5) push_dns_failure(c, now);
    if (unarmed(c)) return;
    // The outcomes of one round share their time: a round in which some target passed carries,
    // however many of the others a lossy path made time out; only a round in which nothing
    // passed says the tunnel through this rung is silent, whatever its entry answers a scan.
    if (!grace_tick(c, now) && c.probe_pass_at != now) {
        inc(c.probe_failures);
        // A name that did not resolve is the resolver's, not the rung's.
        if (e.code != 5 && cur != c.rungs.end()) cur->second.probe_failed_at = now;
    }
    if (c.probe_failures >= 2) c.alive = false;
}

void on(DiagnosisCore& c, uint64_t now, const RungProbe& e) {
    if (!c.round_stamp) {
        c.round_stamp = now;
        inc(c.scan_rounds);
    } else if (*c.round_stamp != now) {
        if (passing_rung_count(c, now) > 0) {
            c.dead_rounds = 0;
        } else {
            inc(c.dead_rounds);
        }
        c.round_stamp = now;
        inc(c.scan_rounds);
    }
    RungStat& s = c.rungs[e.rung];  // a new one starts with streak 0, not listed
    const uint32_t old_streak = s.ok_streak;
    // An entry that comes back: the tunnel's silence while it was unreachable says nothing of
    // it now.
    if (e.verdict == 0 && s.verdict != 0) s.probe_failed_at.reset();
    s.verdict = e.verdict;
    s.ms = e.ms;
    s.ok_streak = e.verdict == 0 ? add_sat(old_streak, 1) : 0;
    if (e.listed) {
        s.listed = true;
        s.relay_group = e.relay_group;
        if (!e.endpoint.empty()) s.endpoint = e.endpoint;
    }
    if (e.verdict == 2) {
        c.realcert_rungs[e.rung] = now;
        c.last_realcert = now;
    }
}

void on(DiagnosisCore& c, uint64_t now, const RealCertSeen& e) {
    RungStat& s = c.rungs[e.rung];
    s.verdict = 2;
    s.ok_streak = 0;
    c.realcert_rungs[e.rung] = now;
    c.last_realcert = now;
    // The core's own client met a certificate that is not the node's on the rung it stands on:
    // this rung's path is substituted, whatever the other rungs' scans say.
    if (!unarmed(c) && e.rung == c.current_rung) {
        c.realcert_here_at = now;
        quarantine(c, e.rung, now, kLongQuarantineMs);
    }
}

void entry_freeze_step(DiagnosisCore& c, uint64_t now, const PulseCounters& e) {
    const uint32_t m = std::min(e.dials, e.stalls);
    if (e.dials > 0 && e.stalls >= e.dials && m >= 3) {
        c.stall_score = add_sat(c.stall_score, 2);
        c.freeze_seen = now;
    } else if (e.dials > 0 && m >= 2 && 2 * uint64_t{m} >= e.dials) {
        c.stall_score = add_sat(c.stall_score, 1);
        c.freeze_seen = now;
    } else if (e.dials > 0) {
        c.stall_score = 0;
        c.entry_freeze = false;
        c.freeze_seen.reset();
    } else if (!c.entry_freeze) {
        c.stall_score = 0;
    }
    if (c.stall_score < 2 || c.entry_freeze) return;
    c.entry_freeze = true;
    if (unarmed(c)) return;
    // The freeze sits at the entry: every rung through the same endpoint shares it. A censor
    // that blackholes one port leaves the host's other ports alive, so the host's other rungs
    // stay candidates unless their own last verdicts failed too: then the whole host is frozen.
    auto cur = c.rungs.find(c.current_rung);
    if (cur != c.rungs.end() && cur->second.listed) {
        const RungStat here = cur->second;
        const bool host_wide = std::all_of(c.rungs.begin(), c.rungs.end(), [&](const auto& r) {
            const RungStat& s = r.second;
            return !s.listed || s.relay_group != here.relay_group || same_entry(s, here) ||
                   s.verdict != 0;
        });
        for (auto& [rung, s] : c.rungs) {
            if (s.listed && s.relay_group == here.relay_group && (host_wide || same_entry(s, here)))
                s.quarantined_until = add_sat64(now, kFreezeQuarantineMs);
        }
    } else {
        quarantine(c, c.current_rung, now, kFreezeQuarantineMs);
    }
}

void on(DiagnosisCore& c, uint64_t now, const PulseCounters& e) {
    if (e.resolve_failures >= 30) {
        c.dns_flood = now;
        push_dns_failure(c, now);
    }
    const TickCounters tick{e.attempts, e.timeouts,  e.resets,      e.transport_errors, e.dials,
                            e.stalls,   e.failures, e.rx.value_or(0), e.rx.has_value()};
    c.pulse_samples.push_back({now, tick});
    prune_samples(c, now);
    c.last_pulse = tick;
    if (tick.rx_measured) c.traffic_measured = true;

    entry_freeze_step(c, now, e);
    // A tick whose dials the entry mostly refused: the current rung's node is down (it answers,
    // so no freeze). The rung is no candidate until a scan sees it again, and the channel is no
    // longer clean, so the probes run and tell a dead ladder from a dead rung.
    if (e.refusals >= 2 && 2 * uint64_t{e.refusals} >= e.dials) {
        RungStat& s = c.rungs[c.current_rung];
        s.verdict = 3;
        s.ok_streak = 0;
        c.refused_at = now;
    }

    const bool grace = grace_tick(c, now);
    c.tearing_now = e.transport_errors >= 10 && (!grace || unarmed(c));
    if (c.tearing_now) {
        inc(c.tearing_ticks);
    } else if (e.attempts > 0) {
        c.tearing_ticks = 0;
    }

    const bool silent = silent_tick(tick);
    const uint64_t requests = tick_requests(tick);
    if (e.attempts >= 5 && e.transport_errors <= 9 && !silent &&
        std::min(requests, tick_bad(tick)) * 100 / requests <= 10) {
        mark_alive(c);
        // The user's short requests passing say as much of small exchanges as a probe does.
        c.small_pass_at = now;
    }
    // Requests that got nothing back disprove live traffic, however clean their log reads.
    if (silent) c.alive = false;

    if (unarmed(c)) return;
    if (silent && !grace) {
        inc(c.silent_ticks);
    } else if (tick.rx_measured && requests > 0 && tick.rx >= kSilentBytesPerRequest * requests) {
        // Bytes came back for this tick's requests; a tick of one or two unanswered requests
        // neither counts nor clears.
        c.silent_ticks = 0;
    }
    if (grace) {
        if (e.attempts >= 30 && e.resets < 6)
            content_reset_classifier(c, now, e.attempts, e.timeouts, e.resets);
        return;
    }

    c.last_counters = tick;
    if (requests >= 30) {
        const uint64_t loss = std::min(requests, tick_bad(tick)) * 100 / requests;
        if (loss <= 34) {
            c.lossy_ticks = 0;
            c.loss_state = LossState::Idle;
            c.episode_start.reset();
            c.success_after_episode = false;
        } else if (episode_running(c, now)) {
            inc(c.lossy_ticks);
            c.loss_last = now;
            if (!c.episode_start) c.episode_start = now;
        } else {
            c.success_after_episode = false;
            c.lossy_ticks = 1;
            c.loss_state = LossState::Episode;
            c.loss_last = now;
            c.episode_start = now;
        }
    }
    if (reset_dominated(e.attempts, e.timeouts, e.resets)) inc(c.reset_ticks);
    content_reset_classifier(c, now, e.attempts, e.timeouts, e.resets);
    if (c.content_reset && c.reset_ticks > 1) {
        c.reset_rungs.insert(c.current_rung);
        quarantine(c, c.current_rung, now, kLongQuarantineMs);
    }
    if (c.volume_failures > 1 || throttle_episode(c, now)) throttle(c, now);
}

void on(DiagnosisCore& c, uint64_t now, const VolumeProbe& e) {
    for (uint32_t i = 0; i < std::min<uint32_t>(e.openings, 2); ++i)
        c.probe_openings.push_back({now, i < e.slow_openings});
    prune_samples(c, now);
    const bool good = e.ok && (e.received == 0 || e.received >= kVolumeGoodBytes);
    if (good) {
        c.volume_throttle = false;
        c.black_hole_at.reset();
        clear_reset_classifier(c);
        mark_alive(c);
        if (!unarmed(c)) {
            c.volume_last = e.received;
            c.volume_failures = 0;
            c.lossy_ticks = 0;
            c.loss_state = LossState::Idle;
            c.episode_start.reset();
            c.success_after_episode = false;
        }
        return;
    }
    if (unarmed(c) || grace_tick(c, now)) return;
    if (!e.answered) {
        // No mirror answered at all: the path is silent, which is no measure of its volume.
        inc(c.probe_failures);
        if (c.probe_failures >= 2) c.alive = false;
        return;
    }
    c.volume_last = e.received;
    if (e.stalled && e.received < kBlackHoleBytes && c.small_pass_at &&
        ms_since(now, *c.small_pass_at) <= kSmallPassMs) {
        // The answer began and died at its first full-size segments while small exchanges
        // pass: the path drops big packets (a hole in its MTU, or a cut of long flows), which
        // no throttle explains.
        c.black_hole_at = now;
        inc(c.black_hole_readings);
        return;
    }
    // On a path that loses a steady share of its packets a download stops while a segment waits
    // for its retransmission, or its answer opens late and then comes whole: the loss tells
    // these, and they are no cap on volume that another rung would escape. A body that keeps
    // coming slowly is a throttle, lossy path or not.
    if ((e.stalled || e.received >= kVolumeGoodBytes) &&
        sustained_loss_pct(c, now).value_or(0) >= kHeavyLossPct)
        return;
    inc(c.volume_failures);
    if (c.volume_failures >= 2 || throttle_episode(c, now)) throttle(c, now);
}

void on(DiagnosisCore& c, uint64_t now, const TrafficDelta& e) {
    c.traffic_samples.push_back({now, e.rx, e.tx});
    c.traffic_measured = true;
    prune_samples(c, now);
    if (live_traffic(e.rx, e.tx)) mark_alive(c);
}

void on(DiagnosisCore& c, uint64_t, const NetworkHint& e) {
    if (!c.hint_locked) c.rung_order = e.rung_order;
}

void on(DiagnosisCore& c, uint64_t now, const SwitchDone& e) {
    if (!unarmed(c) && e.rung != c.current_rung) {
        c.hint_locked = true;
        c.switch_times.push_back(now);
        prune(c.switch_times, window_cutoff(now, kSwitchWindowMs));
        c.freeze_seen.reset();
        c.tearing_now = false;
        c.entry_freeze = false;
        c.tearing_ticks = 0;
        c.stall_score = 0;
        c.refused_at.reset();
        c.black_hole_readings = 0;
    }
    // A new rung or a rebuilt core: its own requests and probes judge it.
    c.silent_ticks = 0;
    c.realcert_here_at.reset();
    c.black_hole_at.reset();
    // The first one arms the core.
    c.loss_state = LossState::Idle;
    reset_grace(c, now);
    c.current_rung = e.rung;
}

void on(DiagnosisCore& c, uint64_t now, const UplinkChanged&) {
    c.rungs.clear();
    c.round_stamp.reset();
    c.scan_rounds = 0;
    c.dead_rounds = 0;
    c.last_realcert.reset();
    c.realcert_rungs.clear();
    c.tls_sub = false;
    c.tls_sub_rounds = 0;
    clear_reset_classifier(c);
    clear_dns_evidence(c);
    c.pulse_samples.clear();
    c.traffic_samples.clear();
    c.tearing_ticks = 0;
    c.stall_score = 0;
    c.refused_at.reset();
    c.probe_pass_at.reset();
    c.small_pass_at.reset();
    c.uplink_ok.reset();
    c.freeze_seen.reset();
    c.uplink_down = false;
    c.uplink_failures = 0;
    c.switch_times.clear();
    c.volume_throttle = false;
    c.alive = false;
    c.tearing_now = false;
    c.entry_freeze = false;
    c.silent_ticks = 0;
    c.realcert_here_at.reset();
    c.black_hole_at.reset();
    c.black_hole_readings = 0;
    reset_grace(c, now);
}

void on(DiagnosisCore& c, uint64_t now, const Resumed& e) {
    if (e.gap_ms < kResumeWipeMs) return;
    for (auto& [rung, s] : c.rungs) s.probe_failed_at.reset();
    c.pulse_samples.clear();
    c.traffic_samples.clear();
    c.silent_ticks = 0;
    clear_dns_evidence(c);
    if (!unarmed(c)) reset_grace(c, now);
}

}  // namespace

bool has_recent_samples(const DiagnosisCore& c, uint64_t now) {
    const uint64_t cutoff = window_cutoff(now, kSampleWindowMs);
    for (const auto& s : c.pulse_samples)
        if (s.time >= cutoff) return true;
    for (const auto& s : c.traffic_samples)
        if (s.time >= cutoff) return true;
    return false;
}

DiagnosisCore new_core() {
    return DiagnosisCore{};
}

void core_feed(DiagnosisCore& core, uint64_t now_ms, CoreEvent event) {
    std::visit([&](const auto& e) { on(core, now_ms, e); }, event);
    (void)core_refresh(core, now_ms);
}

void content_reset_classifier(DiagnosisCore& c, uint64_t now, uint32_t attempts, uint32_t timeouts,
                              uint32_t resets) {
    if (resets >= 10) {
        if (!reset_dominated(attempts, timeouts, resets)) return;
        if (c.reset_last && now < add_sat64(*c.reset_last, kResetEpisodeGapMs)) {
            inc(c.reset_episodes);
        } else {
            c.reset_episodes = 1;
        }
        c.reset_last = now;
        c.reset_clean_ticks = 0;
        if (resets >= attempts || c.reset_episodes >= 2) c.content_reset = true;
        return;
    }
    if (attempts >= 30 && resets < 6) {
        inc(c.reset_clean_ticks);
        if (c.reset_clean_ticks >= 2) clear_reset_classifier(c);
    }
}

uint64_t tick_requests(const TickCounters& t) {
    return std::max<uint64_t>(t.attempts, t.dials);
}

uint64_t tick_bad(const TickCounters& t) {
    return uint64_t{t.timeouts} + t.resets + t.failures + t.stalls;
}

bool silent_tick(const TickCounters& t) {
    const uint64_t requests = tick_requests(t);
    return t.rx_measured && requests >= kSilentMinRequests &&
           t.rx < kSilentBytesPerRequest * requests;
}

bool loss_volume_test(const DiagnosisCore& c, uint64_t now_ms) {
    const uint64_t cut60 = window_cutoff(now_ms, kLiveWindowMs);
    const uint64_t cut150 = window_cutoff(now_ms, kSampleWindowMs);
    // The device's own count of what came back, where the last minute measured it: bytes for
    // the requests made, whatever their log lines said.
    bool measured = false;
    uint64_t rx60 = 0;
    uint64_t requests_measured = 0;
    // The last two measured ticks that had requests: both without their bytes (three requests
    // or more between them), or the newest one alone with three or more, is a path that stopped
    // answering now, whatever the minute before it carried.
    uint64_t prev_requests = 0;
    uint64_t last_requests = 0;
    bool prev_unanswered = false;
    bool last_unanswered = false;
    for (const auto& s : c.pulse_samples) {
        if (s.time < cut60 || !s.counters.rx_measured) continue;
        measured = true;
        rx60 = add_sat64(rx60, s.counters.rx);
        const uint64_t requests = tick_requests(s.counters);
        requests_measured = add_sat64(requests_measured, requests);
        if (requests == 0) continue;
        prev_requests = last_requests;
        prev_unanswered = last_unanswered;
        last_requests = requests;
        last_unanswered = s.counters.rx < kSilentBytesPerRequest * requests;
    }
    // The newest tick of three requests or more that got almost nothing back says so at once.
    const bool both_silent = (prev_unanswered && last_unanswered && prev_requests + last_requests >= 3) ||
                             (last_unanswered && last_requests >= kSilentMinRequests);
    if (measured) {
        return !both_silent && rx60 >= kAliveBytes &&
               rx60 >= kAliveBytesPerRequest * requests_measured;
    }
    uint32_t good = 0;
    uint32_t bad60 = 0;
    uint32_t bad150 = 0;
    for (const auto& s : c.pulse_samples) {
        const uint32_t bad = add_sat(add_sat(s.counters.timeouts, s.counters.resets),
                                     add_sat(s.counters.failures, s.counters.stalls));
        if (s.time >= cut150) bad150 = add_sat(bad150, bad);
        if (s.time < cut60) continue;
        good = add_sat(good, s.counters.attempts > bad ? s.counters.attempts - bad : 0);
        bad60 = add_sat(bad60, bad);
    }
    if (good >= 20 && bad60 < 6) return true;
    bool traffic = false;
    for (const auto& s : c.traffic_samples) {
        if (s.time >= cut150 && live_traffic(s.rx, s.tx)) {
            traffic = true;
            break;
        }
    }
    return traffic && (c.pulse_samples.empty() || bad150 < 9);
}

std::optional<uint64_t> sustained_loss_pct(const DiagnosisCore& c, uint64_t now_ms) {
    // Only this rung's ticks after its grace period: the grace starts at the last switch.
    const uint64_t cut = std::max(window_cutoff(now_ms, kLiveWindowMs), add_sat64(c.grace_from, kGraceMs));
    uint64_t requests = 0;
    uint64_t bad = 0;
    uint64_t dials = 0;
    uint64_t stalls = 0;
    uint32_t ticks = 0;
    for (const auto& s : c.pulse_samples) {
        if (s.time < cut) continue;
        const uint64_t r = tick_requests(s.counters);
        if (r == 0) continue;
        ++ticks;
        requests = add_sat64(requests, r);
        // Stalls and failures of no class: the losses no time-out or reset line tells (a mux
        // and TCP's retransmissions log neither); those two have their own readings.
        bad = add_sat64(bad, std::min(r, uint64_t{s.counters.stalls} + s.counters.failures));
        dials = add_sat64(dials, s.counters.dials);
        stalls = add_sat64(stalls, std::min(s.counters.stalls, s.counters.dials));
    }
    std::optional<uint64_t> pct;
    // The probes' answers: each round asks six targets at one moment, and the openings need no
    // request traffic of the user's to be read.
    uint64_t openings = 0;
    uint64_t slow = 0;
    for (const auto& o : c.probe_openings) {
        if (o.time < cut) continue;
        ++openings;
        if (o.slow) ++slow;
    }
    if (openings >= kLossShareOpenings && slow >= kLossSlowOpenings) pct = slow * 100 / openings;
    if (ticks < 2) return pct;
    if (requests >= kLossShareRequests) pct = std::max(pct.value_or(0), std::min(requests, bad) * 100 / requests);
    // A mux carries many requests over few connections to the entry: a lossy path shows as a
    // share of those connections that never finish their handshake, however many requests
    // the ones that did carry.
    if (dials >= kLossShareDials) pct = std::max(pct.value_or(0), std::min(dials, stalls) * 100 / dials);
    return pct;
}

bool realcert_here(const DiagnosisCore& c, uint64_t now_ms) {
    return c.realcert_here_at && ms_since(now_ms, *c.realcert_here_at) < kRealcertHereMs;
}

bool black_hole(const DiagnosisCore& c, uint64_t now_ms) {
    return c.black_hole_at && ms_since(now_ms, *c.black_hole_at) < kBlackHoleHoldMs;
}

std::vector<std::pair<uint8_t, uint32_t>> core_candidates(const DiagnosisCore& c,
                                                          bool exclude_current,
                                                          uint8_t current_rung, uint64_t now_ms) {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (const auto& [rung, s] : c.rungs) {
        if (exclude_current && rung == current_rung) continue;
        if (s.quarantined_until && now_ms < *s.quarantined_until) continue;
        if (s.verdict != 0 || probe_failed(s, now_ms)) continue;
        out.emplace_back(rung, s.ms);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    return out;
}

void rung_order_sort(const DiagnosisCore& c, std::vector<std::pair<uint8_t, uint32_t>>& list) {
    if (c.rung_order.empty() || c.hint_locked) return;
    auto position = [&](uint8_t rung) {
        auto it = std::find(c.rung_order.begin(), c.rung_order.end(), rung);
        return static_cast<size_t>(it - c.rung_order.begin());  // absent: after all present
    };
    std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
        const size_t pa = position(a.first);
        const size_t pb = position(b.first);
        if (pa != pb) return pa < pb;
        if (a.second != b.second) return a.second < b.second;
        return a.first < b.first;
    });
}

uint32_t ok_rung_count(const DiagnosisCore& c) {
    uint32_t n = 0;
    for (const auto& [rung, s] : c.rungs)
        if (s.verdict == 0) ++n;
    return n;
}

bool probe_failed(const RungStat& s, uint64_t now) {
    return s.probe_failed_at && now < add_sat64(*s.probe_failed_at, kProbeFailHoldMs);
}

uint32_t passing_rung_count(const DiagnosisCore& c, uint64_t now) {
    uint32_t n = 0;
    for (const auto& [rung, s] : c.rungs)
        if (s.verdict == 0 && !probe_failed(s, now)) ++n;
    return n;
}

uint32_t realcert_rung_count(const DiagnosisCore& c) {
    uint32_t n = 0;
    for (const auto& [rung, s] : c.rungs)
        if (s.verdict == 2) ++n;
    return n;
}

CoreRefresh core_refresh(DiagnosisCore& c, uint64_t now) {
    if (c.tls_sub) {
        if (c.last_realcert && now >= add_sat64(*c.last_realcert, kTlsReleaseMs)) {
            c.tls_sub = false;
            c.realcert_rungs.clear();
        }
    } else {
        const uint64_t cutoff = window_cutoff(now, kTlsWindowMs);
        size_t recent = 0;
        for (const auto& [rung, t] : c.realcert_rungs)
            if (t >= cutoff) ++recent;
        if (recent >= 2 && realcert_rung_count(c) > ok_rung_count(c)) {
            c.tls_sub = true;
            c.tls_sub_rounds = c.scan_rounds;
        }
    }

    if (c.dns_broken) {
        if (!c.dns_latched || ms_since(now, *c.dns_latched) > kDnsLatchHoldMs) {
            c.dns_broken = false;
            c.dns_latched.reset();
            c.dns_failures.clear();
        }
    } else {
        const uint64_t cutoff = window_cutoff(now, kDnsWindowMs);
        const auto f = static_cast<size_t>(std::count_if(
            c.dns_failures.begin(), c.dns_failures.end(), [cutoff](uint64_t t) { return t >= cutoff; }));
        if (f > 0) {
            const bool resolver_ok = c.ip_ok && ms_since(now, *c.ip_ok) <= 60000;
            if ((f >= 3 && loss_volume_test(c, now)) || (f >= 2 && resolver_ok)) {
                c.dns_broken = true;
                c.dns_latched = now;
            }
        }
    }

    if (c.freeze_seen && ms_since(now, *c.freeze_seen) >= kFreezeExpiryMs) {
        c.stall_score = 0;
        c.entry_freeze = false;
        c.freeze_seen.reset();
    }

    CoreRefresh out;
    if (c.dns_broken) out.diagnoses.push_back(CoreDiagnosis::DnsBroken);
    if (c.content_reset) out.diagnoses.push_back(CoreDiagnosis::ContentReset);
    if (c.volume_throttle) out.diagnoses.push_back(CoreDiagnosis::VolumeThrottle);
    if (c.tls_sub) out.diagnoses.push_back(CoreDiagnosis::TlsSubstitution);
    if (c.entry_freeze) out.diagnoses.push_back(CoreDiagnosis::EntryFreeze);

    const bool recent = has_recent_samples(c, now);
    const bool live = loss_volume_test(c, now);
    if (c.uplink_down) {
        out.state = CoreState::Dead;
    } else if (!out.diagnoses.empty()) {
        out.state = CoreState::Interfered;
    } else if ((!unarmed(c) && c.probe_failures >= 2 && recent && !live) ||
               // A whole probe round through the rung heard nothing: whatever the minute before
               // carried, the path does not carry now.
               (!unarmed(c) && c.probe_failures > 5 && recent) ||
               episode_running(c, now) || (!unarmed(c) && c.silent_ticks >= 2) ||
               (!unarmed(c) && sustained_loss_pct(c, now).value_or(0) >= kHeavyLossPct) ||
               realcert_here(c, now) || black_hole(c, now) ||
               (c.refused_at && ms_since(now, *c.refused_at) < kRefusedHoldMs) ||
               (c.dns_flood && ms_since(now, *c.dns_flood) < kDnsFloodMs) || c.tearing_now) {
        out.state = CoreState::Interfered;
    } else if (!c.alive && ok_rung_count(c) == 0) {
        out.state = c.state;
    } else {
        out.state = CoreState::Clean;
    }

    c.state = out.state;
    if (out.state == CoreState::Clean && c.alive) {
        if (!c.clean_since) c.clean_since = now;
    } else {
        c.clean_since.reset();
    }
    if (out.state == CoreState::Interfered && recent && !live) {
        if (!c.stuck_since) c.stuck_since = now;
    } else {
        c.stuck_since.reset();
    }
    return out;
}

}  // namespace pelbux::ladder
