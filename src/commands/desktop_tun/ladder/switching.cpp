// Rung switching through the core's API command, with a rebuild where that is not possible.
#include "commands/desktop_tun/ladder/switching.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "commands/desktop_tun/config/transports.hpp"
#include "commands/desktop_tun/ladder/balancers.hpp"
#include "commands/desktop_tun/ladder/core_assess.hpp"
#include "commands/desktop_tun/ladder/live_race.hpp"
#include "commands/desktop_tun/ladder/supervisor.hpp"
#include "commands/desktop_tun/session/dial_target.hpp"
#include "common/text.hpp"

namespace pelbux::supervisor {
namespace {

// One more than the race takes, so leaving out the current rung still leaves four to race. With
// picks 3, 1, 2, 4, 5, current rung 1 and target 3, the race gets 3, 2, 4, 5.
constexpr size_t kSwitchCandidates = 5;
constexpr size_t kRaceAtMost = 4;
constexpr uint32_t kU32Max = 4294967295u;

// Races the candidates for `target`, feeds what came back, and gives the rung to take.
std::optional<uint64_t> race_for(SupervisorState& s, uint64_t target) {
    std::vector<size_t> picked = ladder::pick_race_candidates(
        s.rung_map, static_cast<size_t>(target), s.relay_groups, kSwitchCandidates);
    std::vector<size_t> candidates;
    for (size_t r : picked)
        if ((r != s.current_rung || r == target) && candidates.size() < kRaceAtMost)
            candidates.push_back(r);
    const std::vector<ladder::RaceResult> results =
        s.ports.system->race(s.session_config->probe, candidates);
    // One time for the whole batch: the core counts one scan round per distinct time.
    const uint64_t at = session_time(s);
    for (const ladder::RaceResult& r : results) {
        // Failed rungs are cached as well as good ones, so the rung map holds the newest verdict
        // for each rung that raced.
        s.rung_map.verdict_cache[r.rung] = ladder::race_verdict(r);
        ladder::RungProbe e;
        if (!r.failed) {
            e.verdict = 0;
            // Clamped before the cast, since a larger time would wrap around and look like a fast
            // probe.
            e.ms = static_cast<uint32_t>(std::min<ladder::ProbeMs>(r.ms, kU32Max));
        } else {
            e.verdict = ladder::verdict_code(ladder::race_verdict(r));
        }
        e.listed = r.rung < s.relay_groups.size();
        // Clamped to 255 for the same reason: group 256 cast directly would become 0, the group
        // that the choice of a winner below passes over.
        e.relay_group = static_cast<uint8_t>(std::min<uint32_t>(config::relay_group_of(s.relay_groups, r.rung), 255));
        e.rung = static_cast<uint8_t>(std::min<size_t>(r.rung, 255));
        e.endpoint = config::rung_entry_endpoint(s.rung_map, r.rung);
        feed(s, at, e);
    }
    // Rungs that answered and have a non-zero relay group are preferred. When there are none, the
    // full result list goes to the pick, so a rung of group 0 that answered can still be
    // considered.
    std::vector<ladder::RaceResult> taking;
    for (const ladder::RaceResult& r : results)
        if (!r.failed && config::relay_group_of(s.relay_groups, r.rung) != 0) taking.push_back(r);
    if (taking.empty()) taking = results;
    const auto winner = ladder::pick_race_winner(taking, static_cast<size_t>(target));
    const std::string summary = ladder::race_summary(results);
    // Without a winner the caller gives up the switch and the current rung stays; the results fed
    // above are kept all the same.
    if (!winner) {
        log_line(s, "[desktop] Ни один кандидат не провёл пробу насквозь (" + summary +
                        ") — остаюсь на ступени " + std::to_string(s.current_rung));
        return std::nullopt;
    }
    if (*winner != target)
        log_line(s, "[desktop] Кандидат " + std::to_string(target) +
                        " насквозь не отвечает или идёт напрямую — беру проверенный вариант " +
                        std::to_string(*winner) + " (" + summary + ")");
    return *winner;
}

// The node index is clamped to the last main transport, so node 5 with three transports shows the
// port of index 2. With no main transports the configured Xray port is shown.
std::string path_text(const SupervisorState& s, const config::Rung& rung, bool via_relay) {
    const session::SessionConfig& cfg = *s.session_config;
    const auto mains = config::main_transports(s.connect_config, cfg.xray_port);
    const uint16_t port =
        mains.empty() ? cfg.xray_port : mains[std::min(rung.node, mains.size() - 1)].transport.port;
    const std::string at = text::format_ipv4(cfg.server_ipv4) + ":" + std::to_string(port);
    return (via_relay ? "через MSK→" : "узел ") + at;
}

// The old and the new rung get their tags from the same exit and default-route flags, so the two
// sets passed to the API switch differ by the rung alone.
ladder::RungTags tags_of(const SupervisorState& s, uint64_t rung) {
    return ladder::rung_tags(static_cast<size_t>(rung), !s.default_direct, s.exit_off,
                             s.exit_in_config && s.exit_off);
}

// Shared ending of the API switch and the rebuild. The reason is stamped with the time the switch
// finished, not the time it began, and is stored before the pulse goes out; a reason without a
// kind counts as Degraded.
void finish_with_reason(SupervisorState& s, const SwitchReason& reason,
                        const PulseSample& sample) {
    set_switch_reason(*s.switch_reason, reason.kind.value_or(SwitchReasonKind::Degraded),
                      reason.loss_pct, reason.minutes, now(s));
    emit_pulse(s, s.last_level, sample);
}

// The API switch; false when it is not available or failed (the caller rebuilds).
bool hot_switch(SupervisorState& s, uint64_t next, const config::Rung& rung,
                const std::string& desc, const std::string& verdict_text,
                const SwitchReason& reason, const PulseSample& sample) {
    if (xray_exited(s)) {
        log_line(s, "[desktop] Хот-свитч недоступен: процесс Xray мёртв — фолбэк на пересборку");
        return false;
    }
    // False here does not lead to a rebuild: switch_rung checks running again before it starts
    // one.
    if (!running(s)) return false;
    const session::SessionConfig& cfg = *s.session_config;
    auto switched =
        ladder::switch_balancers(s.ports.system->runner(), cfg.xray_bin, cfg.xray_assets,
                                 cfg.sockets.api, tags_of(s, s.current_rung), tags_of(s, next),
                                 [&s] { return running(s); });
    if (!switched) {
        // A command that failed because the session is ending is not reported as a failed switch.
        if (!running(s)) return false;
        log_line(s, "[desktop] Хот-свитч не удался (" + std::string(user_message(switched.error())) +
                        ") — фолбэк на пересборку туннеля");
        return false;
    }
    // State changes start only after the balancers have moved. A false return therefore leaves
    // current_rung on the old rung, which the rebuild path still needs for its own start.
    s.hot_switches += 1;
    const uint64_t old = s.current_rung;
    s.current_rung = next;
    session::aim_dial_target(*s.counters, s.connect_config, rung, cfg.xray_port,
                             text::ipv4_host_order(cfg.server_ipv4), s.ports.system->resolver());
    const bool via_relay =
        transport_label(s.connect_config, rung.relay, rung.node, cfg.xray_port).first;
    const std::string path = path_text(s, rung, via_relay);
    cfg.current_path->set(path);
    // Samples and probe timers gathered before the switch would otherwise be counted towards the
    // new rung.
    s.video_samples.clear();
    reset_probe_timers(s);
    log_line(s, "[desktop] Хот-свитч ступени " + std::to_string(old) + "→" + std::to_string(next) +
                    " за " + std::to_string(switched->count()) +
                    " мс (api), новые соединения уже идут через неё — " + path + " (" + desc +
                    "); хот-свитчей " + std::to_string(s.hot_switches) + ", пересборок " +
                    std::to_string(s.rebuilds));
    emit_transport(s, verdict_text, next, desc, path);
    finish_with_reason(s, reason, sample);
    return true;
}

}  // namespace

void set_switch_reason(SwitchReasonCell& cell, SwitchReasonKind kind, uint32_t loss_pct,
                       uint32_t minutes, Instant at) {
    cell.set(SwitchReason{kind, loss_pct, minutes, at});
}

// Steps run from cheap to costly: the pause between switches, the race, the uplink check, the API
// switch, then the rebuild. current_rung moves only when one of the last two succeeds, and both
// report through emit_transport and finish_with_reason.
void switch_rung(SupervisorState& s, uint64_t target, bool downshift, bool by_core,
                 SwitchReason reason, const ladder::CoreVerdict& verdict,
                 const PulseSample& sample) {
    const Instant started = now(s);
    if (s.last_switch_at && whole_seconds_since(*s.last_switch_at, started) < 25) return;
    // Set before the attempt is known to work, so one that ends early, for example with no race
    // winner or no uplink, also holds off the next for 25 seconds. This keeps a failing switch
    // from being retried on every tick.
    s.last_switch_at = started;
    if (s.ladder.empty()) return;

    uint64_t next = target;
    // A rung the user pinned is taken as given, and phone mode goes without the race too.
    // Otherwise the race may replace the target, so everything below must use next and not target.
    if (by_core && !phone_mode(s)) {
        const auto winner = race_for(s, target);
        if (!winner) return;
        next = *winner;
    }
    const config::Rung rung = rung_at(s.ladder, next);
    // Read before either kind of switch; the rebuild further down is given this same uplink.
    const std::optional<Uplink> uplink = current_uplink(s);
    if (!uplink) {
        log_line(s, "[desktop] Переключение транспорта отложено: сеть недоступна");
        return;
    }
    const std::string desc = describe_rung(s, rung);
    const std::string ladder_len = std::to_string(s.ladder.size());
    std::string verdict_text;
    if (downshift) {
        // Stays 0 when the verdict carries no Minutes fact; with several, the last one counts.
        uint64_t minutes = 0;
        for (const auto& [f, v] : verdict.facts)
            if (f == ladder::CoreFact::Minutes) minutes = v;
        log_line(s, "[desktop] Возврат на ступень " + std::to_string(next) + " (" + desc + "): " +
                        std::to_string(minutes) + " мин чистого канала на ступени " +
                        std::to_string(s.current_rung));
        verdict_text = "downshift";
    } else {
        log_line(s, "[desktop] Ядро требует смены ступени: " +
                        ladder::reason_text(verdict.explanation()) + " — переключаюсь на ступень " +
                        std::to_string(next) + "/" + ladder_len);
        verdict_text = "switched";
    }
    const session::SessionConfig& cfg = *s.session_config;
    const auto label = transport_label(s.connect_config, rung.relay, rung.node, cfg.xray_port);
    // A relay rung counts as the relay leg only on node 0; with node 1 it is logged as main.
    const std::string leg = label.first && rung.node == 0 ? "relay" : "main";
    log_line(s, "[desktop] Авто-переключение транспорта: ступень " +
                    std::to_string(s.current_rung) + "→" + std::to_string(next) + " из " +
                    ladder_len + ", перебирается плечо «" + leg + "» (" + desc + ")");

    // Phone mode goes straight to the rebuild. For the rest, a true result means the API switch
    // has already done all the reporting, so nothing may follow it here.
    if (!phone_mode(s) && hot_switch(s, next, rung, desc, verdict_text, reason, sample)) return;

    if (!running(s)) return;
    const Instant rebuild_start = now(s);
    // The selection carries the present exit_off, so changing the rung does not by itself turn the
    // local exit back on.
    auto rebuilt = rebuild_guarded(s, uplink, config::RungSelection{rung, 0, s.exit_off});
    if (!rebuilt) {
        log_line(s, "[desktop] Не удалось переключить транспорт: " +
                        std::string(user_message(rebuilt.error())));
        // A failed rebuild is announced as "advance" with the path read from the session, while
        // current_rung and the stored switch reason stay as they were.
        emit_transport(s, "advance", next, desc, current_path_text(cfg));
        return;
    }
    // Set before after_rebuild, which receives the whole state and so sees the new rung.
    s.current_rung = next;
    after_rebuild(s, *rebuilt);
    const std::string path = current_path_text(cfg);
    log_line(s, "[desktop] Переключение завершено: " + path + " (" + desc + "), туннель поднят за " +
                    std::to_string(elapsed_ms(s, rebuild_start)) + " мс");
    emit_transport(s, verdict_text, next, desc, path);
    finish_with_reason(s, reason, sample);
}

// Changes the balancer alone and leaves s.exit_off untouched. It does no rebuild itself: an empty
// result tells the caller that the API route did not work.
std::optional<int64_t> switch_local_exit(SupervisorState& s, bool off) {
    if (phone_mode(s) || xray_exited(s) || !running(s)) return std::nullopt;
    const Instant started = now(s);
    const session::SessionConfig& cfg = *s.session_config;
    // Off on rung 3 gives the outbound "rung-3"; an empty value lifts the override.
    const std::optional<std::string> outbound =
        off ? std::optional<std::string>("rung-" + std::to_string(s.current_rung)) : std::nullopt;
    auto r = ladder::build_balancer_override(s.ports.system->runner(), cfg.xray_bin,
                                             cfg.xray_assets, cfg.sockets.api, "bal-noloc", outbound);
    if (!r) {
        log_line(s, "[desktop] Переключение локального выпуска через API не вышло (" +
                        std::string(user_message(r.error())) + ") — пересобираю туннель");
        return std::nullopt;
    }
    return static_cast<int64_t>(elapsed_ms(s, started));
}

}  // namespace pelbux::supervisor
