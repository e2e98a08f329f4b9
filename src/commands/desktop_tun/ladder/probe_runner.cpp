// The probe runner: once per tick it decides whether to measure the tunnel and runs a main round
// through the core's probe gate or a volume probe, feeding every result to the diagnosis core.
// The decisions are the pure functions of probe_decisions; the network goes through the ports.
#include <algorithm>
#include <string>
#include <vector>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/ladder/core_assess.hpp"
#include "commands/desktop_tun/ladder/probe_decisions.hpp"
#include "commands/desktop_tun/ladder/probe_net.hpp"
#include "commands/desktop_tun/ladder/supervisor.hpp"
#include "commands/desktop_tun/ladder/switching.hpp"
#include "common/text.hpp"
#include "pelbux/xray_settings.hpp"

namespace pelbux::supervisor {
namespace {

using ladder::milliseconds;

// In milliseconds, like the other durations here. One main round shares it among all its targets,
// so a slow early target leaves less time for the later ones.
constexpr Duration kRoundBudget = 36000;
constexpr Duration kVolumeBudget = 18000;
// Caps one volume attempt. After a first attempt that used all 8000 ms, 10000 of the 18000 ms
// budget are left, enough for a full second one.
constexpr Duration kVolumeAttempt = 8000;
constexpr Duration kVideoBudget = 36000;
constexpr int64_t kControlConnect = 3000;
constexpr uint16_t kControlPort = 443;

// The age of a moment in milliseconds, or empty when it has not happened yet, so "never" is not
// mistaken for an age of zero.
std::optional<int64_t> since(SupervisorState& s, const std::optional<Instant>& at) {
    if (!at) return std::nullopt;
    return now(s) - *at;
}

// The text of the previous verdict's diagnoses while the core sees interference.
std::optional<std::string> interference(const SupervisorState& s) {
    // The presence of a value is the signal, not its text: volume_probe tests has_value(), so any
    // verdict other than Clean makes the channel suspect even if the diagnoses give an empty line.
    if (!s.previous_verdict || s.previous_verdict->state == ladder::CoreState::Clean)
        return std::nullopt;
    return ladder::diagnoses_text(s.previous_verdict->diagnoses);
}

// The codes depend on the kind of probe. Main targets use 0 for a pass, 2, 3 and 4 for the
// failures of failure_code, and 5 for an unresolved name; the control probe (kind 4) and the video
// probe (kind 3) use 1 for success and 2 for failure. Value and time are both narrowed by sat32.
ladder::ProbeOutcome outcome_event(uint32_t code, uint64_t value, uint64_t ms, uint8_t kind) {
    return ladder::ProbeOutcome{code, sat32(value), sat32(ms), kind};
}

// Stamps the event with the session time of the call. main_round does not use it for its records,
// because they must share one stamp.
void feed_now(SupervisorState& s, ladder::CoreEvent e) { feed(s, session_time(s), std::move(e)); }

// --- Control probe --------------------------------------------------------------------------

// The fixed service address, then the server's own address when it differs: both lie on the
// bypass routes, so these connects leave outside the tunnel.
std::vector<uint32_t> control_addresses(const session::SessionConfig& cfg) {
    std::vector<uint32_t> out;
    const std::string_view service = settings::kServiceIpv4;
    // The constant may carry a prefix length, so the text is cut at the slash; without a slash,
    // find gives npos and the whole text is used. An address that does not parse is simply left
    // out.
    if (auto a = text::parse_ipv4_u32(std::string(service.substr(0, service.find('/')))))
        out.push_back(*a);
    if (!cfg.bypass_ipv4.empty()) {
        const auto& b = cfg.bypass_ipv4.front();
        const uint32_t own = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                             (uint32_t{b[2]} << 8) | uint32_t{b[3]};
        if (std::find(out.begin(), out.end(), own) == out.end()) out.push_back(own);
    }
    return out;
}

// Runs after a complete main round in which nothing passed, to tell a dead uplink from a failing
// tunnel. With a phone configured it asks the phone's proxy for a handshake; otherwise it tries
// direct connects, and the first that succeeds settles the matter.
void control_probe(SupervisorState& s, const PulseSample& sample) {
    const session::SessionConfig& cfg = *s.session_config;
    const Instant started = now(s);
    bool ok = false;
    if (cfg.phone) {
        const std::string at = text::format_ipv4(cfg.phone->ipv4) + ":" + std::to_string(cfg.phone->port);
        auto r = s.ports.system->phone_handshake(*cfg.phone);
        if (r) {
            ok = true;
            log_line(s, "[desktop] Контрольная проба телефона " + at + ": прокси отвечает (" +
                            std::to_string(*r) + " мс)");
        } else {
            log_line(s, "[desktop] Контрольная проба телефона " + at + ": " + r.error() + " (за " +
                            std::to_string(elapsed_ms(s, started)) + " мс)");
        }
    } else {
        // One live address is enough. A failure is logged and the next address tried, each with
        // its own 3000 ms limit.
        for (const uint32_t address : control_addresses(cfg)) {
            const Instant t = now(s);
            auto r = s.ports.system->control_connect(address, kControlPort,
                                                     milliseconds(kControlConnect));
            const uint64_t ms = elapsed_ms(s, t);
            if (r) {
                ok = true;
                log_line(s, "[desktop] Контрольная проба мимо туннеля " + text::format_ipv4(address) +
                                ": аплинк жив (" + std::to_string(ms) + " мс)");
                break;
            }
            log_line(s, "[desktop] Контрольная проба мимо туннеля " + text::format_ipv4(address) +
                            ": провал за " + std::to_string(ms) + " мс (" + r.error() + ")");
        }
    }
    const uint64_t total = elapsed_ms(s, started);
    // The time covers the whole probe, failed addresses included: a 3000 ms failure followed by a
    // 40 ms success reports about 3040, not 40.
    feed_now(s, outcome_event(ok ? 1 : 2, total, total, 4));
    // A live uplink clears the same two marks as a passed main round, so the next outage starts
    // with a fresh rebuild strategy and an unthrottled log line.
    if (ok) {
        s.rebuild_strategy_done = false;
        s.probe_mark_at.reset();
        return;
    }
    // What follows concerns only a silent phone; without one, the fed outcome is the whole result.
    if (!cfg.phone) return;
    const Instant n = now(s);
    // The pulse is left out only when the last one was already "blocked" and is under 30 seconds
    // old. After any other level it goes out at once.
    if (!(s.last_level == "blocked" && whole_seconds_since(s.last_pulse_at, n) < 30))
        emit_pulse(s, "blocked", sample);
    // Limits the waiting message to one a minute. Success resets the mark, so a new outage is
    // reported without waiting out the old minute.
    if (!(s.probe_mark_at && whole_seconds_since(*s.probe_mark_at, n) < 60)) {
        s.probe_mark_at = n;
        log_line(s, "[desktop] Телефон не отвечает как прокси: туннель держится, трафик ждёт "
                    "возвращения телефона в сеть");
    }
}

// --- Canary decision ------------------------------------------------------------------------

// Once per session: the first round confirms the fingerprint of the day or reverts to the
// previous day's. The rebuild does not go through after_rebuild: the round's own timers stand.
void canary_decision(SupervisorState& s, bool passed) {
    // Leaving here keeps canary_active set, so the decision stays open for a later round.
    if (!s.canary_active || phone_mode(s)) return;
    // While no rung passes anything the failure is the path's, not the fingerprint's: the
    // decision waits for a round with a live rung.
    if (!passed && !s.confirmed && ladder::ok_rung_count(s.core) == 0) return;
    // Cleared before the outcome is acted on, so the decision is not taken twice even if the
    // rebuild below fails.
    s.canary_active = false;
    session::TlsProfileCell& cell = *s.session_config->tls_profile;
    config::TlsFingerprint fp = cell.get();
    const std::optional<std::string> canary = std::move(fp.canary);
    // A moved-from optional still counts as holding a value, so without this reset the stored
    // profile would keep an empty canary.
    fp.canary.reset();
    // A confirmed rung vouches for the fingerprint as well as a passed round does, so a single
    // failed round does not revert it then.
    if (passed || s.confirmed) {
        cell.set(fp);
        if (canary)
            log_line(s, "[desktop] Отпечаток дня " + fp.fingerprint + " подтверждён первой пробой");
        return;
    }
    // There is no earlier fingerprint to go back to: the current one stays and only the settled
    // profile is stored.
    if (!canary) {
        cell.set(fp);
        return;
    }
    fp.fingerprint = *canary;
    cell.set(fp);
    log_line(s, "[desktop] Канареечный отпечаток не прошёл первую пробу — откат на " + *canary +
                    ", пересобираю конфиг");
    // The reverted fingerprint is already in the cell, so a stopped session skips only the
    // rebuild.
    if (!running(s)) return;
    auto r = rebuild_after_profile_change(s);
    if (!r)
        log_line(s, "[desktop] Откат отпечатка не пересобрался: " + std::string(user_message(r.error())));
}

// --- Main round -----------------------------------------------------------------------------

std::string target_text(const ladder::ProbeTarget& t) {
    return std::string(t.host) + ":80" + std::string(t.path);
}

uint32_t failure_code(ladder::ProbeFailure f) {
    switch (f) {
        case ladder::ProbeFailure::Timeout: return 2;
        case ladder::ProbeFailure::Reset: return 3;
        case ladder::ProbeFailure::Refused: return 4;
    }
    // Reached only for a value outside the enumeration, which then counts as a time-out.
    return 2;
}

// Walks the targets first and feeds the core only afterwards, so an aborted round can be dropped
// whole. A pass on any one target passes the round. The result is true even for an aborted round,
// because the probe did run.
bool main_round(SupervisorState& s, const std::string& reason, const PulseSample& sample) {
    // The bookkeeping comes before any network work, so an aborted round also counts as started:
    // the deferral count begins again and the age of the round is measured from its start.
    s.probe_deferrals = 0;
    s.probe_started = true;
    s.probe_round_at = now(s);
    s.probe_count += 1;
    log_line(s, "[desktop] Запуск пробы: " + reason);

    const Instant deadline = now(s) + kRoundBudget;
    std::vector<ladder::ProbeOutcome> records;
    // Two different early ends: with complete false the collected records are still fed, but the
    // failure is not held against the channel; with aborted true the records are thrown away.
    bool complete = true;
    bool aborted = false;
    bool socket_gone = false;
    const auto& targets = ladder::main_probe_targets();
    for (size_t i = 0; i < targets.size() && !aborted; ++i) {
        const ladder::ProbeTarget& target = targets[i];
        // Asked again before each target, because the previous one may have blocked for many
        // seconds while the core exited or the uplink went away.
        if (probe_must_stop(s)) {
            aborted = true;
            break;
        }
        const Instant started = now(s);
        // At least two whole seconds must remain for a target. The division truncates, so 1999 ms
        // gives 1 and ends the round, while 2000 ms still allows a try.
        if (started >= deadline || (deadline - started) / 1000 < 2) {
            log_line(s, "[desktop] Проба: бюджет " + std::to_string(kRoundBudget / 1000) +
                            "с исчерпан, остальные цели пропущены");
            complete = false;
            break;
        }
        const ladder::TargetAnswer answer = s.ports.system->probe_target(
            i, s.session_config->probe, milliseconds(deadline - started));
        const uint64_t ms = elapsed_ms(s, started);
        std::visit(
            [&](const auto& a) {
                using T = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<T, ladder::TargetUnresolved>) {
                    log_line(s, "[desktop] Проба " + std::string(target.host) +
                                    ": имя не резолвится (" + a.text + ") — цель пропущена");
                    // An unresolved name is recorded but leaves complete true, so a round in which
                    // no name resolves is a full failure and leads to the control probe.
                    records.push_back(outcome_event(5, 0, 0, target.kind));
                } else if constexpr (std::is_same_v<T, ladder::GateDown>) {
                    log_line(s, "[desktop] Проба прервана: локальный вход в туннель не отвечает (" +
                                    a.text + ") — это не вердикт о сети");
                    // The local entry did not answer, so nothing was learnt about the network: no
                    // record is added, and those of earlier targets are dropped below.
                    aborted = true;
                    socket_gone = a.socket_gone;
                } else if constexpr (std::is_same_v<T, ladder::GateFailed>) {
                    log_line(s, "[desktop] Проба " + target_text(target) + " через туннель: провал за " +
                                    std::to_string(ms) + " мс (" +
                                    ladder::probe_failure_name(a.kind) + ": " +
                                    ladder::failure_text(a.text, ms) + ")");
                    records.push_back(outcome_event(failure_code(a.kind), ms, ms, target.kind));
                } else {
                    log_line(s, "[desktop] Проба " + target_text(target) + " через туннель: " +
                                    std::to_string(a.bytes) + " байт за " + std::to_string(ms) +
                                    " мс → OK");
                    records.push_back(outcome_event(0, a.bytes, ms, target.kind));
                }
            },
            answer);
    }
    // Nothing reaches the core from an aborted round, not even targets that passed, and
    // probe_retry keeps its previous value.
    if (aborted) {
        if (running(s) && probe_must_stop(s))
            log_line(s, "[desktop] Проба прервана: канал требует самолечения, провал не засчитан");
        // A core whose sockets are gone keeps carrying traffic but can never be probed again:
        // the session is broken, and a rebuild starts a core on fresh sockets.
        if (socket_gone && running(s)) self_heal(s, "сокеты ядра исчезли из системы");
        return true;
    }

    // All records of the round carry this one stamp, so the core sees them as simultaneous however
    // long the round took.
    const uint64_t at = session_time(s);
    bool passed = false;
    for (const ladder::ProbeOutcome& r : records) {
        passed = passed || r.code == 0;
        feed(s, at, r);
    }
    // The exchange reads and clears the counter in one step, so a certificate counted meanwhile is
    // neither lost nor reported twice. The rung is clamped to fit a byte: 300 would be sent as
    // 255.
    if (const uint64_t certs = s.counters->real_certificates.exchange(0); certs != 0)
        feed(s, at, ladder::RealCertSeen{static_cast<uint8_t>(std::min<uint64_t>(s.current_rung, 255))});

    if (passed) {
        s.probe_retry = false;
        s.tls_sub_failures = 0;
        s.rebuild_strategy_done = false;
        s.probe_mark_at.reset();
    } else {
        s.probe_retry = true;
        // Some targets were never tried, so the failure adds no TLS strike and starts no control
        // probe; only the retry flag set above remains.
        if (!complete) {
            log_line(s, "[desktop] Проба неубедительна: не все цели обойдены — ни отказом, ни "
                        "успехом не считаю");
        } else {
            // A strike is added only while the previous verdict does not show live user traffic,
            // since a bad fingerprint would have stopped that traffic too.
            if (s.dpi_mitm) {
                if (s.previous_verdict && s.previous_verdict->traffic_alive)
                    log_line(s, "[desktop] Проба не прошла, но пользовательский трафик идёт — "
                                "отпечаток ни при чём, аварийный профиль не приближаю");
                else
                    s.tls_sub_failures += 1;
            }
            // Checked once more, because the channel may have died after the last target; a
            // control probe would then measure the broken link.
            if (probe_must_stop(s))
                log_line(s, "[desktop] Проба провалена, но канал требует самолечения — провал не "
                            "засчитан");
            else
                control_probe(s, sample);
        }
    }
    // Comes after the records have been fed, because the decision reads the rungs from s.core.
    canary_decision(s, passed);
    return true;
}

// --- Volume probe ---------------------------------------------------------------------------

bool volume_probe(SupervisorState& s) {
    if (phone_mode(s) || s.default_direct) return false;
    const bool suspect = interference(s).has_value();
    {
        // Must run before volume_due, which reads the next_probe_at that this step may move.
        const auto u = ladder::volume_urgency(suspect, s.volume_urgent, now(s), s.next_probe_at);
        s.volume_urgent = u.urgent;
        s.next_probe_at = u.next_probe_at;
    }
    if (!ladder::volume_due(since(s, s.last_rebuild_at), now(s), s.next_probe_at, s.confirmed, suspect))
        return false;
    s.probe_count += 1;
    log_line(s, suspect ? "[desktop] Запуск объёмной пробы по требованию ядра: канал под "
                          "подозрением, меряю объём"
                        : "[desktop] Запуск объёмной пробы: ошибок транспорт не даёт, проверяю "
                          "качество пути");
    const Instant started = now(s);
    const Instant deadline = started + kVolumeBudget;
    ladder::VolumeOutcome outcome = ladder::VolumeOutcome::Inconclusive;
    uint64_t received = 0;
    uint64_t good_ms = 0;
    bool answered = false;  // some mirror sent its status line
    bool stalled = false;   // some attempt's body began and stopped
    uint32_t openings = 0;       // attempts whose status line came
    uint32_t slow_openings = 0;  // of those, after the opening budget
    // Signed in as the current rung's account, the probe leaves by that rung's outbound: no direct
    // rule of the core (the service's bypass domains, the user's own lists) can match the mirror's
    // name and send the measurement around the tunnel.
    config::ProbeCredentials rung_account = s.session_config->probe;
    // Works on a copy, so the session's own account stays unchanged. On rung 2 the user "u"
    // becomes "u-2".
    rung_account.user += "-" + std::to_string(s.current_rung);
    for (uint64_t attempt = 0; attempt < 2; ++attempt) {
        const Instant t = now(s);
        // An attempt needs four whole seconds. Stopping here replaces an earlier Failed with
        // Inconclusive, so one bad attempt cut off from its second try is not fed to the core.
        if (probe_must_stop(s) || t >= deadline || (deadline - t) / 1000 < 4) {
            outcome = ladder::VolumeOutcome::Inconclusive;
            break;
        }
        // With a count of 5 the first attempt takes mirror 1 and the second mirror 0. Main rounds
        // raise the same count, so successive volume probes need not begin on different mirrors.
        const size_t mirror = static_cast<size_t>((s.probe_count + attempt) % 2);
        const ladder::VolumeReply reply = s.ports.system->volume_attempt(
            mirror, rung_account, milliseconds(std::min(kVolumeAttempt, deadline - t)));
        const ladder::VolumeAttempt a = ladder::judge_volume_attempt(reply);
        // These flags and counts gather over both attempts, so an answer in the first still shows
        // when the second stays silent.
        answered = answered || !reply.error;
        stalled = stalled || ladder::volume_stalled(reply);
        if (!reply.error) {
            ++openings;
            if (reply.opening_ms > ladder::kProbeOpenBudgetMs) ++slow_openings;
        }
        log_line(s, "[desktop] Объёмная проба " + std::string(ladder::volume_mirrors()[mirror].host) +
                        ": " + a.line);
        // The good attempt's own figures replace whatever a failed one before it had received.
        if (a.good) {
            outcome = ladder::VolumeOutcome::Good;
            received = a.bytes;
            good_ms = reply.ms;
            break;
        }
        // Of the failed attempts the larger byte count is kept: 200 then 50 reports 200.
        received = std::max(received, a.bytes);
        outcome = ladder::VolumeOutcome::Failed;
    }
    // The session ended during the probe, so nothing is fed and the schedule is left alone.
    if (!running(s)) return true;
    if (outcome != ladder::VolumeOutcome::Inconclusive) {
        const bool ok = outcome == ladder::VolumeOutcome::Good;
        // A good result carries only the time of the good attempt, to match its bytes; a failed
        // one carries the time since the probe began, both attempts included.
        feed_now(s, ladder::VolumeProbe{sat32(received), sat32(ok ? good_ms : elapsed_ms(s, started)),
                                        ok, answered, stalled, openings, slow_openings});
    }
    // Every outcome sets the next time, Inconclusive too; the stored run of inconclusive probes
    // goes in and its new length comes back.
    const ladder::VolumeNext next = ladder::volume_next(outcome, s.volume_inconclusive, now(s));
    s.volume_inconclusive = next.inconclusive;
    s.next_probe_at = next.next_probe_at;
    if (next.log_back_to_interval)
        log_line(s, "[desktop] Объёмная проба неинформативна 3 раз подряд — возвращаю её к "
                    "штатному интервалу 600 с");
    return true;
}

}  // namespace

// True when the session is stopping, the core has exited, or the saved uplink address can no
// longer be bound. Without a saved uplink only the first two conditions apply.
bool probe_must_stop(SupervisorState& s) {
    if (!running(s) || xray_exited(s)) return true;
    return s.saved_uplink && !local_addr_bindable(s, s.saved_uplink->address);
}

// Unlike the other probes, this one is not chosen by run_probes. It passes the log in as a
// callback, so lines appear while the check is still going on, and it feeds one outcome of kind 3.
bool probe_video_path(SupervisorState& s) {
    const Instant started = now(s);
    const std::vector<std::string> hosts = config::noloc_probe_hosts(s.connect_config);
    const bool ok = s.ports.system->video_path(hosts, milliseconds(kVideoBudget),
                                               [&s](const std::string& line) { log_line(s, line); });
    const uint64_t ms = elapsed_ms(s, started);
    feed_now(s, outcome_event(ok ? 1 : 2, ms, ms, 3));
    return ok;
}

// The entry point of a tick. A reason for a main round takes precedence over the volume probe, and
// then a deferral may still postpone the round. True means that a probe ran, whatever it found.
bool run_probes(SupervisorState& s, const PulseSample& sample) {
    ladder::RoundInputs in;
    in.probe_started = s.probe_started;
    in.since_round_ms = since(s, s.probe_round_at);
    in.since_rebuild_ms = since(s, s.last_rebuild_at);
    in.probe_retry = s.probe_retry;
    in.x509_window_total = s.x509_window.total;
    in.x509_total = s.x509_total;
    in.confirmed = s.confirmed;
    in.interference = interference(s);
    {
        ladder::TickCounters tick;
        tick.attempts = sat32(sample.attempts);
        tick.dials = sat32(sample.dials);
        // The zero stands in for a missing measurement, and rx_measured tells it apart from a tick
        // that really received nothing.
        tick.rx = sample.rx.value_or(0);
        tick.rx_measured = sample.rx.has_value();
        in.tick_requests = ladder::tick_requests(tick);
        in.tick_rx = sample.rx;
        in.tick_silent = ladder::silent_tick(tick);
    }
    in.real_certificates = sample.real_certificates;
    in.tick_stalls = sample.stalls;
    in.tick_stalled_of = sample.stalled_of;
    const std::optional<std::string> reason = ladder::main_round_reason(in);
    // The volume probe gets only ticks without a main reason; a round that is deferred below does
    // not fall back to it.
    if (!reason) return volume_probe(s);

    ladder::DeferInputs d;
    d.probe_started = s.probe_started;
    d.last_event_ms = s.counters->last_event_ms.load();
    d.unix_now_ms = s.ports.clock->unix_ms();
    d.deferrals = s.probe_deferrals;
    d.since_round_ms = in.since_round_ms;
    // defer_round sees the count before this deferral is added. The count grows from tick to tick
    // until main_round sets it back to zero.
    if (const auto age = ladder::defer_round(d)) {
        s.probe_deferrals += 1;
        log_line(s, ladder::deferral_line(s.probe_deferrals, *age));
        return false;
    }
    return main_round(s, *reason, sample);
}

}  // namespace pelbux::supervisor
