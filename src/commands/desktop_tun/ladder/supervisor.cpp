/*
 * Watches a running session in ticks of about five seconds and decides when to heal, switch rungs
 * or rebuild. supervise_session repeats run_tick, whose tick_body pauses, collects counters, feeds
 * them to the diagnosis core as events, runs the checks and probes, and then acts on the core's
 * verdict. Order matters: a tick that heals for a dead core or lost routes ends there, and a
 * pinned rung ends it before the automatic steps. The steps share one SupervisorState, which
 * monitor_state fills and the loop then owns, while Tick carries what belongs to a single pass.
 * The state's keep_running flag is checked between the slow steps, so that a stopped session is
 * left alone.
 */
#include "commands/desktop_tun/ladder/supervisor.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "commands/desktop_tun/config/outbounds.hpp"
#include "commands/desktop_tun/config/rung_map.hpp"
#include "commands/desktop_tun/ladder/core_assess.hpp"
#include "commands/desktop_tun/ladder/switching.hpp"
#include "commands/desktop_tun/session/uplink.hpp"
#include "commands/vpn/tech_log.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace pelbux::supervisor {
namespace {

using ladder::CoreDiagnosis;
using ladder::CoreReason;
using ladder::CoreState;
using ladder::CoreStrategyKind;
using ladder::CoreVerdict;

// Clamps instead of wrapping: 300 gives 255, where a plain cast would give 44 and name a different
// rung.
uint8_t sat8(uint64_t v) { return v > 255 ? 255 : static_cast<uint8_t>(v); }

// A time before the session's start gives 0; casting the negative difference would give a huge
// session time.
uint64_t session_ms_at(const SupervisorState& s, Instant t) {
    return t > s.session_start ? static_cast<uint64_t>(t - s.session_start) : 0;
}

bool has_diagnosis(const CoreVerdict& v, CoreDiagnosis d) {
    return std::find(v.diagnoses.begin(), v.diagnoses.end(), d) != v.diagnoses.end();
}

// The order of the tests matters: a Clean state is "ok" before the strategy is looked at, so
// GiveUp reads as "blocked" just for a path that is not clean.
std::string pulse_level(const CoreVerdict& v) {
    if (v.state == CoreState::Clean) return "ok";
    if (v.state == CoreState::Dead || v.strategy.kind == CoreStrategyKind::GiveUp) return "blocked";
    // Nothing passes and nothing is left to try: the link is blocked, not merely unstable.
    if (v.reason == CoreReason::PathSilentNoTarget && !v.traffic_alive) return "blocked";
    return "unstable";
}

// "ok" says that the path carries traffic: a Clean verdict says so only once live traffic or a
// probe proved it (its diagnosis is Clean, not Unknown).
bool proven_ok(const CoreVerdict& v) {
    return v.traffic_alive || has_diagnosis(v, CoreDiagnosis::Clean);
}

// Sends a pulse when the level changes or 30 seconds after the last one. An unproven "ok" is held
// back, so the programs keep the earlier level until there is proof.
void maybe_pulse(SupervisorState& s, const CoreVerdict& v, const PulseSample& sample) {
    const std::string level = pulse_level(v);
    if (level == "ok" && !proven_ok(v)) return;
    if (level != s.last_level || whole_seconds_since(s.last_pulse_at, now(s)) >= 30)
        emit_pulse(s, level, sample);
}

// Returns the first value under that name. A missing fact is nullopt, not 0, so the caller picks
// its own default.
std::optional<uint64_t> fact(const CoreVerdict& v, ladder::CoreFact f) {
    for (const auto& [name, value] : v.facts)
        if (name == f) return value;
    return std::nullopt;
}

// --- Tick steps ---------------------------------------------------------------------------

struct Tick {
    // Taken before the pause, so that resume_check can tell how long the pause really took.
    Instant start = 0;
    PulseSample sample;
    std::optional<NetdevCounters> device;  // the tunnel device's counters at this tick
    // Set after the pause together with session5, so the window counts and the events fed from
    // them carry the same moment.
    Instant now5 = 0;
    uint64_t session5 = 0;
    // Filled after the probes have run. The early heal steps ask the core for a verdict of their
    // own.
    CoreVerdict verdict;
};

// Waits in five one-second steps and checks the running flag before each, so a stop does not have
// to wait out the full five seconds.
StepResult sleep_phase(SupervisorState& s, Tick& t) {
    t.start = now(s);
    for (int i = 0; i < 5; ++i) {
        if (!running(s)) return StepResult::End;
        if (s.stop_bell) s.ports.clock->pause_ms(1000, *s.stop_bell);
        else s.ports.clock->sleep_ms(1000);
    }
    return running(s) ? StepResult::Continue : StepResult::End;
}

// The pause should take about 5 seconds; more than 15 is read as the machine having slept. A gap
// of 6000 ms changes nothing, one of 40000 ms drops the collected evidence, which describes the
// network before the sleep.
void resume_check(SupervisorState& s, Tick& t) {
    const Instant n = now(s);
    if (n - t.start <= 15000) return;
    // Must run before take_sample, or the counts from before the sleep would enter this tick's
    // sample.
    auto& c = *s.counters;
    for (auto* a : {&c.attempts, &c.timeouts, &c.resets, &c.transport_errors, &c.bind_failures,
                    &c.resolve_failures, &c.x509_mismatches, &c.x509_node_mismatches,
                    &c.video_requests, &c.real_certificates, &c.request_failures})
        a->store(0);
    session::forget_failed_names(c);
    s.x509_window = {};
    s.x509_node_window = {};
    s.tls_sub_failures = 0;
    // A probe is due at once, while the next rung scan is a full 45 seconds away.
    s.next_probe_at = n;
    s.last_scan = n;
    s.probe_round_at.reset();
    s.probe_deferrals = 0;
    s.probe_started = false;
    s.probe_retry = false;
    s.confirmed = false;
    s.rebuild_strategy_done = false;
    s.video_samples.clear();
    feed(s, session_ms_at(s, n), ladder::Resumed{static_cast<uint64_t>(n - t.start)});
    log_line(s, "[desktop] Возобновление после сна — счётчики сброшены, сеть будет перепроверена");
}

// Gathers the tick's figures from three sources: the dial ledger, the counters kept from the
// core's log lines, and the tunnel device. Later steps read the sample and not the sources.
void take_sample(SupervisorState& s, Tick& t) {
    const DrainResult drained = drain_ledger(s);
    const session::LineCounts n = session::take_line_counts(*s.counters);
    PulseSample& p = t.sample;
    p.attempts = n.attempts;
    p.timeouts = n.timeouts;
    p.resets = n.resets;
    p.transport_errors = n.transport_errors;
    p.bind_failures = n.bind_failures;
    p.resolve_failures = n.resolve_failures;
    p.x509_mismatches = n.x509_mismatches;
    p.x509_node_mismatches = n.x509_node_mismatches;
    p.video_requests = n.video_requests;
    p.real_certificates = n.real_certificates;
    p.dials = drained.dials;
    p.stalls = drained.stalls;
    p.refusals = drained.refusals;
    p.failures = n.request_failures;
    p.stalled_of = drained.stalled_of;
    // What came back to the programs over the tick: the device's received bytes.
    t.device = s.ports.system->tun_counters(s.session_config->tun_name);
    if (t.device) {
        // The difference is taken when there is an earlier reading and the counter has not gone
        // back. From 1000 to 1500 gives 500; from 1500 to 200, as with a recreated device, gives
        // no difference and 200 becomes the new base.
        if (s.tick_rx && t.device->rx >= *s.tick_rx) p.rx = t.device->rx - *s.tick_rx;
        s.tick_rx = t.device->rx;
    } else {
        // Without a device the base is dropped, so that a later device is not measured against
        // this one.
        s.tick_rx.reset();
    }
}

void windows_and_feed(SupervisorState& s, Tick& t) {
    t.now5 = now(s);
    t.session5 = session_ms_at(s, t.now5);
    // The total is kept in the state because log_pulse and stale_cert_step print it.
    s.x509_total = windowed_count(s.x509_window, t.sample.x509_mismatches, t.now5);
    windowed_count(s.x509_node_window, t.sample.x509_node_mismatches, t.now5);
    const PulseSample& p = t.sample;
    feed(s, t.session5,
         ladder::PulseCounters{sat32(p.attempts), sat32(p.timeouts), sat32(p.resets),
                               sat32(p.transport_errors), sat32(p.resolve_failures),
                               sat32(p.dials), sat32(p.stalls), sat32(p.refusals),
                               sat32(p.failures), p.rx});
    if (p.stalls > 0) {
        const session::DialTexts target = dial_target_snapshot(*s.counters);
        log_line(s, "[desktop] Новые соединения к узлу входа " + target.entry_host + ": " +
                        std::to_string(p.stalls) + " из " + std::to_string(p.stalled_of) +
                        " зависли без рукопожатия");
    }
    if (p.refusals > 0) {
        const session::DialTexts target = dial_target_snapshot(*s.counters);
        // A refusal may end a dial of an earlier tick: the two counts are side by side, not a
        // share of one another.
        log_line(s, "[desktop] Узел входа " + target.entry_host + " отказывает в соединении: отказов " +
                        std::to_string(p.refusals) + ", новых соединений " + std::to_string(p.dials));
    }
    if (p.real_certificates > 0)
        feed(s, t.session5, ladder::RealCertSeen{sat8(s.current_rung)});
    // Drops samples older than the video window. Samples with a later time than now are kept,
    // since their age cannot be told.
    std::erase_if(s.video_samples, [&](const auto& v) {
        return v.first <= t.now5 && t.now5 - v.first > s.video_window;
    });
    // Added even when the count is zero, so the window also shows the quiet ticks.
    s.video_samples.emplace_back(t.now5, p.video_requests);
}

// Feeds the core the traffic between two device readings at least 30 seconds apart. It uses the
// reading from take_sample and does not query the device again.
void traffic_step(SupervisorState& s, const Tick& t) {
    const Instant n = now(s);
    if (s.traffic_sample && s.traffic_sample->at && whole_seconds_since(*s.traffic_sample->at, n) < 30)
        return;
    const std::optional<NetdevCounters>& read = t.device;
    if (!read) {
        // Clearing the time makes the next reading a mere starting point, so no delta spans the
        // time without a device.
        if (s.traffic_sample) s.traffic_sample->at.reset();
        return;
    }
    const std::optional<TrafficReading> before = s.traffic_sample;
    s.traffic_sample = TrafficReading{n, read->rx, read->tx};
    // Both counters must not have gone back. With rx from 1000 to 4000 and tx from 500 to 700 over
    // 30000 ms, the event is 3000, 200 and 30000. After a counter reset nothing is fed, and the
    // new reading serves as the base.
    if (before && before->at && n != *before->at && read->rx >= before->rx &&
        read->tx >= before->tx) {
        const int64_t gap = n - *before->at;
        feed(s, session_time(s),
             ladder::TrafficDelta{read->rx - before->rx, read->tx - before->tx,
                                  sat32(gap < 0 ? 0 : static_cast<uint64_t>(gap))});
    }
}

// Probes the entry nodes again every 45 seconds or so and feeds the core one RungProbe per rung.
// It is skipped in phone mode and when the core process has exited, which liveness_step handles
// right after.
void rescan_step(SupervisorState& s) {
    if (phone_mode(s)) return;
    const Instant n = now(s);
    if (whole_seconds_since(s.last_scan, n) < 45 || xray_exited(s)) return;
    s.last_scan = n;
    if (!running(s)) return;
    auto results = s.ports.system->preflight(s.preflight_nodes);
    if (auto summary = config::rung_map_summary(s.rung_map, std::move(results)))
        log_line(s, "[desktop] Карта ступеней: " + *summary);
    // One time for the whole scan, so the core sees its rungs as measured together.
    const uint64_t at = session_time(s);
    const uint64_t up = s.ports.clock->uptime_ms();
    const ladder::FreezeMark mark = s.ports.process->freeze_mark();
    // A freeze mark counts for 15 minutes (900000 ms) of uptime, and a mark time of zero means
    // there is none. A mark later than the current uptime still counts, and testing for that first
    // keeps the unsigned subtraction from wrapping.
    const bool frozen = mark.freeze && mark.time_ms != 0 &&
                        (up < mark.time_ms || up - mark.time_ms <= 900000);
    constexpr ladder::ProbeMs kU32Max = 0xffffffffU;
    for (size_t i = 0; i < s.rung_map.endpoint_keys.size(); ++i) {
        const config::ProbeVerdict v = config::rung_verdict(s.rung_map, i);
        // The group list may be shorter than the map. A rung beyond its end gets group 0 and is
        // marked as not listed, so the core can tell it from a rung whose group really is 0.
        const uint32_t group = i < s.relay_groups.size() ? s.relay_groups[i] : 0;
        ladder::RungProbe probe;
        probe.verdict = ladder::verdict_code(v);
        // The time is given for a successful verdict and capped at the 32-bit maximum; otherwise
        // it is 0.
        probe.ms = v.is_ok() ? static_cast<uint32_t>(std::min(v.ms, kU32Max)) : 0;
        probe.listed = i < s.relay_groups.size();
        probe.relay_group = sat8(group);
        probe.rung = sat8(i);
        probe.endpoint = config::rung_entry_endpoint(s.rung_map, i);
        // A frozen foreign leg makes a direct rung's clean handshake no proof of a live path.
        if (frozen && group == 0 && v.is_ok()) {
            probe.verdict = ladder::verdict_code(
                config::ProbeVerdict::of(ladder::VerdictCode::HandshakeOnly));
            // A lowered verdict must not keep the time of the success it replaced.
            probe.ms = 0;
        }
        feed(s, at, probe);
    }
}

// Assess, the pulse line with the reason, and a heal.
void heal_with_reason(SupervisorState& s, Tick& t, const std::string& reason) {
    // Uses the time of this tick's counters. The verdict serves the log line alone: t.verdict and
    // previous_verdict stay as they were.
    CoreVerdict v = s.ports.core->assess(s.core, t.session5);
    log_pulse(s, t.sample, v, reason);
    self_heal(s, reason);
}

// Heals when the core process has exited or the saved uplink's address can no longer be bound. It
// then ends the tick, so that no probe or strategy works from evidence gathered on the broken
// tunnel. If both hold, the log names the process.
StepResult liveness_step(SupervisorState& s, Tick& t) {
    const bool exited = xray_exited(s);
    const bool gone = s.saved_uplink && !local_addr_bindable(s, s.saved_uplink->address);
    if (!exited && !gone) return StepResult::Continue;
    heal_with_reason(s, t,
                     exited ? "процесс Xray завершился"
                            : "локальный адрес интерфейса больше не действителен");
    return StepResult::NextTick;
}

// Three bind failures in one tick are enough for a heal. The routes are read once a minute because
// that runs an external command, and they count as present in between.
StepResult routes_step(SupervisorState& s, Tick& t) {
    bool checked = false, present = true;
    const Instant n = now(s);
    if (whole_seconds_since(s.last_route_check, n) >= 60) {
        s.last_route_check = n;
        checked = true;
        present = routes_present(s);
    }
    std::optional<std::string> reason;
    if (t.sample.bind_failures >= 3)
        reason = "исходящие соединения не привязываются к локальному адресу";
    else if (checked && !present)
        reason = "маршруты туннеля исчезли из системы";
    if (!reason) return StepResult::Continue;
    heal_with_reason(s, t, *reason);
    return StepResult::NextTick;
}

// Two or more certificate mismatches in the window lead to a request for a fresh configuration,
// not to a rung switch. If the claim is refused because one was made recently, a note is logged at
// most once a minute.
void stale_cert_step(SupervisorState& s) {
    if (s.x509_window.total < 2) return;
    const std::string desc = describe_rung(s, rung_at(s.ladder, s.current_rung));
    const std::string name = s.x509_node_window.total >= 2 ? "имя основного узла"
                                                           : "чьё имя — не определено";
    const Instant n = now(s);
    if (claim_fresh_config(s)) {
        s.last_sni_note_at = n;
        log_line(s, "[desktop] Сертификат выписан не на наш SNI (" + name + "; x509, накоплено " +
                        std::to_string(s.x509_total) +
                        " за окно) — маскировка протухла: запрашиваю свежий connect-config, "
                        "ступень " +
                        std::to_string(s.current_rung) + "/" + std::to_string(s.ladder.size()) +
                        " (" + desc + ") вслепую не двигаю");
        emit_transport(s, "advance", s.current_rung, desc, current_path_text(*s.session_config));
    } else if (!s.last_sni_note_at || whole_seconds_since(*s.last_sni_note_at, n) >= 60) {
        s.last_sni_note_at = n;
        log_line(s, "[desktop] Сертификат всё ещё не на наш SNI (" + name + "; x509, накоплено " +
                        std::to_string(s.x509_total) +
                        " за окно), свежий конфиг уже запрашивался — дальше лечит ядро");
    }
}

// Compares the kind alone, so a SwitchTo that names another rung is not a new strategy for
// verdict_log.
bool same_variant(const ladder::CoreStrategy& a, const ladder::CoreStrategy& b) {
    return a.kind == b.kind;
}

// Logs a verdict when its state, reason, diagnoses or kind of strategy differ from the last
// tick's. It has to run before tick_body overwrites previous_verdict.
void verdict_log(SupervisorState& s, const CoreVerdict& v) {
    const auto& p = s.previous_verdict;
    if (p && p->diagnoses == v.diagnoses && same_variant(p->strategy, v.strategy) &&
        p->reason == v.reason && p->state == v.state)
        return;
    log_line(s, ladder::verdict_log_line(v));
}

// With a pinned rung the tick ends here: bypass, profile, confirmation and strategy steps are
// skipped, so none of them can move the session off the user's choice.
StepResult manual_step(SupervisorState& s, Tick& t) {
    const std::optional<uint64_t> pinned = s.ports.process->read_manual_rung();
    if (!pinned) return StepResult::Continue;
    maybe_pulse(s, t.verdict, t.sample);
    // A pin past the end means the last rung: with three rungs, 9 becomes 2. The subtraction
    // relies on monitor_state, which never leaves the ladder empty.
    const uint64_t target = std::min<uint64_t>(*pinned, s.ladder.size() - 1);
    const Instant n = now(s);
    // If the switch did not take, the same choice is tried again after 20 seconds and not on the
    // next tick. A different choice goes through at once.
    const bool repeat = s.manual_choice == target && whole_seconds_since(s.manual_choice_at, n) < 20;
    if (target != s.current_rung && !repeat && running(s)) {
        s.manual_choice = target;
        s.manual_choice_at = n;
        log_line(s, "[desktop] Ручной выбор: перехожу на вариант " + std::to_string(target) +
                        " и остаюсь на нём — авто-подбор выключен");
        switch_rung(s, target, false, false, SwitchReason{SwitchReasonKind::Returned, 0, 0, {}},
                    t.verdict, t.sample);
    }
    s.previous_verdict = t.verdict;
    return StepResult::NextTick;
}

// State 2 records that the missing bypass was already reported, which keeps the message from
// repeating each tick. It goes back to 0 once neither TLS substitution nor content resets are
// diagnosed.
void bypass_step(SupervisorState& s, const CoreVerdict& v) {
    if (phone_mode(s)) return;
    if (s.bypass_state == 0 && v.strategy.kind == CoreStrategyKind::EnableBypass) {
        s.bypass_state = 2;
        log_line(s, "[desktop] DPI-контур недоступен (пакетный обход доступен только на Windows) — "
                    "работаю без обхода");
    } else if (s.bypass_state == 2 && !has_diagnosis(v, CoreDiagnosis::TlsSubstitution) &&
               !has_diagnosis(v, CoreDiagnosis::ContentReset)) {
        s.bypass_state = 0;
    }
}

// True when the tick rebuilt for a profile change.
bool profile_step(SupervisorState& s, const CoreVerdict& v) {
    // Moves the TLS profile between normal and emergency as the TlsSubstitution diagnosis comes
    // and goes. Fp.off marks the emergency profile, so each change of direction asks for one
    // rebuild.
    if (phone_mode(s)) return false;
    auto& cell = *s.session_config->tls_profile;
    bool rebuild = false;
    if (has_diagnosis(v, CoreDiagnosis::TlsSubstitution)) {
        s.dpi_mitm = true;
        {
            config::TlsFingerprint fp = cell.get();
            // The emergency profile needs two failures on top of the diagnosis, and the off flag
            // keeps it from being set twice.
            if (s.tls_sub_failures >= 2 && !fp.off) {
                fp.off = true;
                cell.set(fp);
                rebuild = true;
            }
        }
        if (rebuild) {
            s.tls_sub_failures = 0;
            // Which hello each form gets: REALITY cannot send Go's own (see fingerprint_texts).
            log_line(s, "[desktop] Провалы держатся и при подмене TLS — аварийный профиль: "
                        "отпечаток по умолчанию Go в TLS (" + std::string(config::kEmergencyTlsHello) +
                        "), в REALITY — случайный (" + std::string(config::kEmergencyRealityHello) +
                        "), приоритет ступеням на нестандартных портах");
        }
    } else {
        s.dpi_mitm = false;
        s.tls_sub_failures = 0;
        config::TlsFingerprint fp = cell.get();
        if (fp.off) {
            fp.off = false;
            fp.canary.reset();
            cell.set(fp);
            rebuild = true;
            log_line(s, "[desktop] Подмена TLS не видна дольше окна — возвращаю отпечаток дня и "
                        "штатный порядок ступеней");
        }
    }
    // If the session stopped in the meantime, nothing is rebuilt, but the caller still hears that
    // the profile changed.
    if (!rebuild || !running(s)) return rebuild;
    auto result = rebuild_after_profile_change(s);
    if (result) after_rebuild(s, *result);
    else
        log_line(s, "[desktop] Смена профиля не пересобралась: " +
                        std::string(user_message(result.error())));
    // True even if the rebuild failed: the verdict was reached under the old profile, so the
    // caller must not run the strategy on it in this tick.
    return true;
}

// Reports the transport as good once, when the core's leading diagnosis is Clean. A Clean state
// alone is not enough. The flag is cleared by a rebuild or a resume, after which the transport has
// to prove itself again.
void confirm_step(SupervisorState& s, const CoreVerdict& v) {
    if (s.confirmed || v.state != CoreState::Clean || v.diagnoses.empty() ||
        v.diagnoses.front() != CoreDiagnosis::Clean)
        return;
    s.confirmed = true;
    const std::string desc = describe_rung(s, rung_at(s.ladder, s.current_rung));
    log_line(s, "[desktop] Транспорт подтверждён ядром: канал чист (ступень " +
                    std::to_string(s.current_rung) + "/" + std::to_string(s.ladder.size()) + ", " +
                    desc + ")");
    emit_transport(s, "good", s.current_rung, desc, current_path_text(*s.session_config));
}

// Turns the core's reason into the one given to switch_rung. Reasons without a case of their own
// are Degraded if the switch is about quality and Silent otherwise.
SwitchReason reason_for_switch(const CoreVerdict& v) {
    switch (v.reason) {
        case CoreReason::MitmEscape:
        case CoreReason::ContentResetSwitch:
            return {SwitchReasonKind::Silent, 0, 0, {}};
        case CoreReason::ThrottleSwitch: {
            const uint64_t pct = fact(v, ladder::CoreFact::Pct).value_or(0);
            const uint64_t w = fact(v, ladder::CoreFact::Windows).value_or(1);
            // Twelve five-second windows make a minute, rounded up and at least 1: 30 windows give
            // 2 + 1 = 3 minutes, 24 give 2, and 0 gives 1.
            const uint64_t minutes = std::max<uint64_t>(1, w / 12 + (w % 12 != 0));
            return {SwitchReasonKind::Degraded, sat32(pct), sat32(minutes), {}};
        }
        case CoreReason::PlannedReturn:
            return {SwitchReasonKind::Returned, 0, 0, {}};
        default:
            if (v.strategy.switch_class == ladder::SwitchClass::Quality)
                return {SwitchReasonKind::Degraded, 0, 1, {}};
            return {SwitchReasonKind::Silent, 0, 0, {}};
    }
}

// The segment every outbound of a rebuilt core asks for once the path is read as dropping
// full-size packets: room for a 1280-byte path with tunnel headers on it.
constexpr uint32_t kLowTcpMaxSeg = 1200;

// A black-hole reading: the first time, the core is rebuilt with smaller segments on the same
// rung (the rungs share the hole); later readings are the core's to act on.
void black_hole_step(SupervisorState& s, const CoreVerdict& v) {
    // Any strategy other than Hold means the core is already acting on the reading itself.
    if (v.reason != CoreReason::BlackHole || v.strategy.kind != CoreStrategyKind::Hold) return;
    // A non-zero segment size shows that this rebuild was tried before.
    if (phone_mode(s) || s.session_config->tcp_max_seg->load() != 0 || !running(s)) return;
    // Stored before the rebuild, which is to build the new configuration with it. It stays set if
    // the rebuild fails, so the step does not repeat every tick.
    s.session_config->tcp_max_seg->store(kLowTcpMaxSeg);
    log_line(s, "[desktop] Мелкие обмены проходят, большие передачи встают на первых сегментах — "
                "путь теряет полные пакеты: пересобираю ядро с сегментом TCP " +
                    std::to_string(kLowTcpMaxSeg) + " Б");
    auto result = rebuild_after_profile_change(s);
    if (result) after_rebuild(s, *result);
    else
        log_line(s, "[desktop] Пересборка с меньшим сегментом не удалась: " +
                        std::string(user_message(result.error())));
}

// Carries out what the core asks for. Each strategy other than GiveUp clears give_up_logged, so a
// later return to GiveUp is reported again, while a lasting one is reported once.
void strategy_step(SupervisorState& s, const CoreVerdict& v, const PulseSample& sample) {
    black_hole_step(s, v);
    switch (v.strategy.kind) {
        case CoreStrategyKind::Hold:
        case CoreStrategyKind::EnableBypass:
        case CoreStrategyKind::Wait:
            s.give_up_logged = false;
            return;
        case CoreStrategyKind::SwitchTo:
            s.give_up_logged = false;
            // The session is already on that rung; switching would rebuild a tunnel for nothing.
            if (v.strategy.rung == s.current_rung) return;
            if (running(s))
                switch_rung(s, v.strategy.rung, v.reason == CoreReason::PlannedReturn, true,
                            reason_for_switch(v), v, sample);
            return;
        case CoreStrategyKind::Rebuild:
            s.give_up_logged = false;
            if (phone_mode(s) || s.rebuild_strategy_done) return;
            // Set before the heal because after_rebuild clears it: a successful rebuild allows
            // another later, while a heal that fails or is put off leaves the flag set and is not
            // asked for each tick.
            s.rebuild_strategy_done = true;
            self_heal(s, "сеть недоступна и через туннель, и мимо него — маршруты вне туннеля "
                         "могли пропасть");
            return;
        case CoreStrategyKind::GiveUp: {
            if (s.give_up_logged) return;
            s.give_up_logged = true;
            const std::string desc = describe_rung(s, rung_at(s.ladder, s.current_rung));
            log_line(s, "[desktop] Ядро: варианты исчерпаны (" +
                            std::string(ladder::name_of(v.strategy.terminal)) + "; " +
                            ladder::reason_text(v.explanation()) + "); стоим на ступени " +
                            std::to_string(s.current_rung) + "/" + std::to_string(s.ladder.size()) +
                            " (" + desc +
                            "). Весь трафик остаётся в туннеле, отката на direct нет");
            const std::string path = current_path_text(*s.session_config);
            emit_transport(s, "terminal", s.current_rung, desc, path);
            // The claim comes last in the condition, so phone mode or a stopped session does not
            // use up the one request allowed per three minutes.
            if (phone_mode(s) || !running(s) || !claim_fresh_config(s)) return;
            log_line(s, "[desktop] Варианты исчерпаны — запрашиваю свежий connect-config "
                        "(маскировка/ноды могли смениться на сервере)");
            emit_transport(s, "advance", s.current_rung, desc, path);
            return;
        }
    }
}

// Runs one pass. Evidence is collected first, then come the checks that need no verdict, then the
// probes, and last the steps that act on the verdict.
StepResult tick_body(SupervisorState& s, Tick& t) {
    if (sleep_phase(s, t) == StepResult::End) return StepResult::End;
    resume_check(s, t);
    take_sample(s, t);
    windows_and_feed(s, t);
    traffic_step(s, t);
    rescan_step(s);
    if (!running(s)) return StepResult::End;
    if (liveness_step(s, t) == StepResult::NextTick) return StepResult::NextTick;
    if (routes_step(s, t) == StepResult::NextTick) return StepResult::NextTick;
    stale_cert_step(s);
    const bool probes_did_exit = run_probes(s, t.sample);
    if (!running(s)) return StepResult::End;
    // run_probes reports whether it already dealt with the local exit, so the exit is not handled
    // twice in one tick.
    if (!probes_did_exit) supervise_local_exit(s, t.sample);
    // Asked after the probes, so that events they feed count in this verdict.
    t.verdict = s.ports.core->assess(s.core, session_time(s));
    log_pulse(s, t.sample, t.verdict, std::nullopt);
    {
        const uint64_t at = session_time(s);
        s.ports.process->store_snapshot(ladder::snapshot_core(s.core, at), *s.keep_running);
    }
    verdict_log(s, t.verdict);
    if (manual_step(s, t) == StepResult::NextTick) return StepResult::NextTick;
    bypass_step(s, t.verdict);
    // After a profile change the verdict describes the old tunnel, so the pulse, confirmation and
    // strategy are left to the next tick.
    if (!profile_step(s, t.verdict)) {
        if (running(s)) maybe_pulse(s, t.verdict, t.sample);
        confirm_step(s, t.verdict);
        strategy_step(s, t.verdict, t.sample);
    }
    // Has to stay after the steps above, since verdict_log compares against the earlier verdict.
    s.previous_verdict = t.verdict;
    return StepResult::NextTick;
}

}  // namespace

// --- Helpers ----------------------------------------------------------------------------------

uint64_t unix_time_ms() { return unix_ms_now(); }
uint64_t uptime_ms() { return system_supervisor_clock()->uptime_ms(); }

// Rounds down: 29999 ms is 29 seconds, which does not yet pass a 30-second test. A clock that went
// back gives 0, so timed steps wait and do not fire early.
int64_t whole_seconds_since(Instant then, Instant now_at) {
    return now_at > then ? (now_at - then) / 1000 : 0;
}

uint64_t session_time(const SupervisorState& s) {
    return session_ms_at(s, s.ports.clock->now_ms());
}

// A missing flag counts as stopped.
bool running(const SupervisorState& s) { return s.keep_running && s.keep_running->load(); }

bool phone_mode(const SupervisorState& s) { return s.session_config->phone.has_value(); }

void feed(SupervisorState& s, uint64_t at_ms, ladder::CoreEvent event) {
    s.ports.core->feed(s.core, at_ms, std::move(event));
}

void log_line(SupervisorState& s, const std::string& text) { s.log->app_line(text); }

// Adds n to a total that is dropped after 120 seconds without a new count. Each non-zero count
// renews the time, so single counts at 0, 100 and 200 seconds make 3, and a quiet call at 320
// seconds returns 0. The sum stops at the 64-bit maximum.
uint64_t windowed_count(WindowedCount& w, uint64_t n, Instant now_at) {
    if (w.at && whole_seconds_since(*w.at, now_at) >= 120) {
        w.total = 0;
        w.at.reset();
    }
    if (n > 0) {
        w.total = (w.total > UINT64_MAX - n) ? UINT64_MAX : w.total + n;
        w.at = now_at;
    }
    return w.total;
}

session::DialTexts dial_target_snapshot(session::XrayCounters& counters) {
    return counters.copy_dial_texts();
}

// Gives 2 when no time is recorded, 1 when it lies less than 15 minutes back and 0 when it is
// older.
int returned_recently(const std::optional<Instant>& at, Instant now_at) {
    if (!at) return 2;
    return whole_seconds_since(*at, now_at) < 900 ? 1 : 0;
}

DrainResult drain_ledger(SupervisorState& s) {
    return drain_dial_ledger(s.counters->ledger, s.ports.clock->unix_ms());
}

// Looks for both halves of the IPv4 space routed into the tunnel and for the first bypass address
// routed outside it. When this cannot be told, because there is no bypass address, the session has
// stopped or the command failed, the answer is true, so that a failed reading does not start a
// heal.
bool routes_present(SupervisorState& s) {
    const auto& cfg = *s.session_config;
    if (cfg.bypass_ipv4.empty() || !running(s)) return true;
    auto out = session::run_command_stdout(s.ports.system->runner(),
                                           {"ip", {"-4", "route", "show"}});
    if (!out) return true;
    const std::string bypass = text::format_ipv4(cfg.bypass_ipv4.front());
    const std::string dev = "dev " + cfg.tun_name;
    int split = 0, bypass_lines = 0;
    size_t pos = 0;
    // The loop also handles a last line without a newline: end becomes the size, and pos then
    // moves past it and stops the loop.
    while (pos <= out->size()) {
        size_t end = out->find('\n', pos);
        if (end == std::string::npos) end = out->size();
        const std::string line = out->substr(pos, end - pos);
        pos = end + 1;
        const auto words = session::split_words(line);
        if (words.empty()) continue;
        // "dev TUN" as whole words, so that pelbux0 does not match pelbux01.
        bool on_tun = false;
        for (size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "dev" && words[i + 1] == cfg.tun_name) on_tun = true;
        (void)dev;
        if (on_tun) {
            // The two /1 routes together cover all IPv4 addresses and win over the default route
            // by their longer prefix, so losing either lets half of the traffic out.
            if (words[0] == "0.0.0.0/1" || words[0] == "128.0.0.0/1") ++split;
        } else if (words[0] == bypass || words[0] == bypass + "/32") {
            ++bypass_lines;
        }
    }
    return split >= 2 && bypass_lines >= 1;
}

// Grants one request for a fresh configuration per 180 seconds of uptime. stale_cert_step and the
// GiveUp branch share the cell, so a claim by one holds back the other.
bool claim_fresh_config(SupervisorState& s) {
    std::atomic<uint64_t>& cell = s.ports.process->fresh_config_ms();
    // At least 1, because a stored 0 means that nothing was claimed yet.
    const uint64_t up = std::max<uint64_t>(s.ports.clock->uptime_ms(), 1);
    uint64_t stored = cell.load();
    while (stored == 0 || (up >= stored && up - stored >= 180000)) {
        // On failure the exchange loads the current value into stored, and the loop tests it
        // again. A caller that lost the race thus sees the winner's fresh time and gets false.
        if (cell.compare_exchange_weak(stored, up)) return true;
    }
    return false;
}

// --- The loop -------------------------------------------------------------------------------

SupervisorState monitor_state(MonitorInputs in) {
    SupervisorState s;
    s.ports = std::move(in.ports);
    const Instant n = s.ports.clock->now_ms();
    // The configuration builder's own test for "bal-noloc"; phone mode has no local exit.
    s.exit_configured =
        config::local_exit_configured(in.connect_config) && !in.session_config->phone.has_value();
    // Read from the session configuration before it is moved into the state below; the same holds
    // for the connect configuration.
    const config::TlsFingerprint fp = in.session_config->tls_profile->get();
    s.canary_active = fp.canary.has_value() && !fp.off;
    s.default_direct = json_read::get_bool(in.connect_config, "defaultDirect").value_or(false);
    s.switch_reason = std::make_shared<SwitchReasonCell>();
    s.core = std::move(in.core);
    s.app = s.ports.events;
    s.ladder = std::move(in.ladder);
    // Keeps at least one rung, because manual_step computes size() - 1.
    if (s.ladder.empty()) s.ladder.push_back({});
    s.relay_groups = std::move(in.relay_groups);
    s.preflight_nodes = std::move(in.preflight_nodes);
    s.rung_map = std::move(in.rung_map);
    s.uplink_address = std::move(in.uplink_address);
    s.saved_uplink = std::move(in.saved_uplink);
    s.session_start = in.session_start;
    s.connect_config = std::move(in.connect_config);
    s.log = std::move(in.log);
    s.session_config = std::move(in.session_config);
    s.xray_child = std::move(in.xray_child);
    s.route_state = std::move(in.route_state);
    s.counters = std::move(in.counters);
    s.keep_running = std::move(in.keep_running);
    s.rebuilding = std::move(in.rebuilding);
    s.rebuild_lock = std::move(in.rebuild_lock);
    s.current_rung = in.start_rung;
    s.manual_choice_at = n - 20000;
    // Starting from now puts the first rung scan 45 seconds away and the first route check a
    // minute away.
    s.last_route_check = s.last_scan = s.last_pulse_at = s.last_aggregate_at = n;
    s.next_probe_at = n + 120000;
    s.exit_in_config = s.exit_configured;
    // Tells the core which rung the session starts on before the first tick feeds any evidence.
    feed(s, session_ms_at(s, n), ladder::SwitchDone{sat8(in.start_rung)});
    return s;
}

// An exception ends the tick and not the supervisor: it is logged and the next tick goes on with
// the state as the failed step left it. Without the catch it would leave the thread's function and
// end the process.
StepResult run_tick(SupervisorState& s) {
    Tick t;
    try {
        return tick_body(s, t);
    } catch (const std::exception& e) {
        tech_log(std::string("supervisor tick failed: ") + e.what());
    } catch (...) {
        tech_log("supervisor tick failed");
    }
    return running(s) ? StepResult::NextTick : StepResult::End;
}

// Takes the state by value, so the loop owns it until the session ends. The hook is called before
// and after a tick, but not after the one that ends the loop.
void supervise_session(SupervisorState s) {
    for (uint64_t tick = 1;; ++tick) {
        if (s.tick_hook) s.tick_hook(tick, false);
        const StepResult r = run_tick(s);
        if (r == StepResult::End) return;
        if (s.tick_hook) s.tick_hook(tick, true);
    }
}

void spawn_supervisor(SupervisorState state) {
    // The handle, dropped here, lets the thread run on detached.
    (void)start_supervisor(std::move(state));
}

}  // namespace pelbux::supervisor
