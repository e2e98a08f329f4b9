// Local-exit supervision: the second server that carries the video service's domains through
// "bal-noloc" is checked once per tick when due; two bad checks in a row move its domains into
// the general tunnel, three good ones give them back.
#include <algorithm>
#include <string>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/transports.hpp"
#include "commands/desktop_tun/ladder/probe_net.hpp"
#include "commands/desktop_tun/ladder/supervisor.hpp"
#include "commands/desktop_tun/ladder/switching.hpp"
#include "common/json_read.hpp"
#include "pelbux/engine_settings.hpp"

namespace pelbux::supervisor {
namespace {

// Intervals are in milliseconds, as the division by 60000 for the logged minutes shows: 5 minutes
// after a good check, 1 minute after a bad one.
constexpr Duration kGoodInterval = 300000;
constexpr Duration kBadInterval = 60000;
// The wait before a return check starts at 10 minutes and doubles on quick relapses up to the
// 60-minute cap: 10, 20, 40, 60.
constexpr Duration kFirstOffInterval = 600000;
constexpr Duration kMaxOffInterval = 3600000;
constexpr Duration kReturnInterval = 600000;
constexpr uint32_t kFailuresToOff = 2;
constexpr uint32_t kSuccessesToReturn = 3;

// A non-negative integer keeps its low 16 bits; anything else gives the default.
uint16_t port_or(const nlohmann::json& obj, std::string_view key, uint16_t fallback) {
    // For example 8443 stays 8443, 70000 becomes 4464, and -1 or a missing key gives the fallback.
    const auto v = json_read::get_int(obj, key);
    return v && *v >= 0 ? static_cast<uint16_t>(*v) : fallback;
}

// The exit state is a parameter, so the caller names the state to build whatever s.exit_off holds.
config::RungSelection selection(const SupervisorState& s, bool exit_off) {
    return config::RungSelection{rung_at(s.ladder, s.current_rung), 0, exit_off};
}

// With no samples this is false, so a failed probe then counts as a failure.
bool video_flowed(const SupervisorState& s) {
    return std::any_of(s.video_samples.begin(), s.video_samples.end(),
                       [](const auto& v) { return v.second > 0; });
}

void after_exit_change(SupervisorState& s, SwitchReasonKind kind, const PulseSample& sample) {
    set_switch_reason(*s.switch_reason, kind, 0, 0, now(s));
    emit_pulse(s, s.last_level, sample);
}

// The rebuild after a failed API switch, with the local exit `off` or back on; a failed rebuild
// restores the previous value of exit_off and logs `failure` with the error's user text.
bool rebuild_for_exit(SupervisorState& s, bool off, const std::string& failure) {
    if (!running(s)) return false;
    // `!off` below is the earlier state because supervise_local_exit turns off only an exit in use
    // and gives back only one that is off.
    s.exit_off = off;
    auto rebuilt = rebuild_guarded(s, current_uplink(s), selection(s, off));
    if (!rebuilt) {
        s.exit_off = !off;
        log_line(s, failure + std::string(user_message(rebuilt.error())));
        return false;
    }
    after_rebuild(s, *rebuilt);
    return true;
}

void take_exit_off(SupervisorState& s, const PulseSample& sample) {
    const Instant n = now(s);
    s.exit_off = true;
    log_line(s, "[desktop] Локальный выпуск не отдаёт YouTube " + std::to_string(kFailuresToOff) +
                    " проверки подряд — увожу его домены в общий туннель");
    // A relapse soon after a return doubles the previous wait, so 600000 becomes 1200000 and the
    // log says 20; otherwise the wait starts over.
    if (returned_recently(s.exit_returned_at, n) == 1) {
        s.exit_off_interval = std::min(s.exit_off_interval * 2, kMaxOffInterval);
        log_line(s, "[desktop] Локальный выпуск лёг слишком быстро после возврата — следующая "
                    "проверка возврата не раньше чем через " +
                        std::to_string(s.exit_off_interval / 60000) + " мин");
    } else {
        s.exit_off_interval = kFirstOffInterval;
    }
    // Must follow the choice of interval above. It is set before the switch, so it holds for both
    // the API path and the rebuild.
    s.exit_return_check_at = n + s.exit_off_interval;
    // An empty result means the API switch did not happen, and the slower rebuild is tried
    // instead.
    if (const auto ms = switch_local_exit(s, true)) {
        s.exit_in_config = true;
        s.hot_switches += 1;
        s.exit_successes = 0;
        after_exit_change(s, SwitchReasonKind::Noloc, sample);
        log_line(s, "[desktop] Локальный выпуск отключён хот-свитчем за " + std::to_string(*ms) +
                        " мс (api): bal-noloc смотрит на ступень " + std::to_string(s.current_rung) +
                        ", всего хот-свитчей " + std::to_string(s.hot_switches));
        return;
    }
    if (!rebuild_for_exit(s, true, "[desktop] Не удалось перестроить туннель без локального выпуска: "))
        return;
    s.exit_successes = 0;
    after_exit_change(s, SwitchReasonKind::Noloc, sample);
}

void give_exit_back(SupervisorState& s, const PulseSample& sample) {
    const Instant n = now(s);
    // Both counters restart before the attempt: a returned exit needs two new failures to go off,
    // and if the rebuild fails, three new good checks are needed before the next try.
    s.exit_failures = 0;
    s.exit_successes = 0;
    s.exit_returned_at = n;
    // The first check after a return comes in one minute, not five, so a relapse shows early.
    s.exit_check_at = n + kBadInterval;
    log_line(s, "[desktop] Локальный выпуск снова отвечает — возвращаю YouTube на него");
    if (const auto ms = switch_local_exit(s, false)) {
        s.exit_off = false;
        after_exit_change(s, SwitchReasonKind::NolocBack, sample);
        s.hot_switches += 1;
        log_line(s, "[desktop] Локальный выпуск возвращён хот-свитчем за " + std::to_string(*ms) +
                        " мс (api), всего хот-свитчей " + std::to_string(s.hot_switches));
        return;
    }
    if (!rebuild_for_exit(s, false, "[desktop] Не удалось вернуть локальный выпуск: ")) return;
    after_exit_change(s, SwitchReasonKind::NolocBack, sample);
}

void check_in_use(SupervisorState& s, const PulseSample& sample) {
    const bool good = probe_video_path(s);
    // Read after the probe, so the next interval runs from the probe's end.
    const Instant n = now(s);
    if (good) {
        s.exit_failures = 0;
        s.exit_check_at = n + kGoodInterval;
        return;
    }
    // Real traffic outweighs a failed probe and clears the count, so only failures with no good
    // check or traffic between them add up.
    if (video_flowed(s)) {
        s.exit_failures = 0;
        s.exit_check_at = n + kGoodInterval;
        log_line(s, "[desktop] Проба видео-пути провалилась, но " +
                        std::string(settings::kVideoHostWord) +
                        "-трафик через локальный выпуск идёт (300 с) — стрим жив, счётчик сброшен");
        return;
    }
    s.exit_failures += 1;
    s.exit_check_at = n + kBadInterval;
    // `>=` matters when turning off failed: the count stays at 2 or more, so the next failed
    // check, at 3, tries again.
    if (s.exit_failures >= kFailuresToOff) take_exit_off(s, sample);
}

void check_off(SupervisorState& s, const PulseSample& sample) {
    // Uses the successes counted before this check, so the first good one still leaves the long
    // wait. With a 60-minute interval, good checks at 60, 120 and 130 minutes bring the exit back
    // on the third.
    s.exit_return_check_at = now(s) + (s.exit_successes > 0 ? kReturnInterval : s.exit_off_interval);
    // Without probe hosts in the config there is no video path to probe, so the exit server is
    // contacted directly.
    const bool good = config::noloc_probe_hosts(s.connect_config).empty() ? direct_exit_check(s)
                                                                           : probe_video_path(s);
    if (!good) {
        s.exit_successes = 0;
        return;
    }
    s.exit_successes += 1;
    if (s.exit_successes >= kSuccessesToReturn) give_exit_back(s, sample);
}

}  // namespace

// Any missing piece, from the "nolocServer" object to a usable node, counts as a bad check. Only
// the first parsed transport is tried.
bool direct_exit_check(SupervisorState& s) {
    const nlohmann::json* noloc = json_read::get_object(s.connect_config, "nolocServer");
    if (!noloc) return false;
    const uint16_t port = port_or(*noloc, "port", 443);
    const std::string security = json_read::get_string(*noloc, "security").value_or("reality");
    const std::string flow = json_read::get_string(*noloc, "flow").value_or("xtls-rprx-vision");
    const uint16_t xhttp_port = port_or(*noloc, "xhttpPort", 0);
    const auto transports = config::parse_transports(*noloc, port, "tcp", security, flow, xhttp_port);
    if (transports.empty()) return false;
    const auto node = config::transport_node(*noloc, transports.front());
    if (!node) return false;
    const auto bytes = s.ports.system->direct_exit(node->host, node->port, node->sni);
    return bytes && ladder::direct_exit_good(*bytes);
}

void supervise_local_exit(SupervisorState& s, const PulseSample& sample) {
    if (!s.exit_configured || phone_mode(s) || !s.confirmed) return;
    const Instant n = now(s);
    // Skipping leaves the due times alone, so an overdue check runs on the first tick after the 10
    // seconds.
    if (s.last_rebuild_at && whole_seconds_since(*s.last_rebuild_at, n) < 10) return;
    if (!s.exit_off) {
        // An unset time means check now, while in the off branch below an unset time means no
        // check at all.
        if (s.exit_check_at && n < *s.exit_check_at) return;
        check_in_use(s, sample);
    } else {
        if (!s.exit_return_check_at || n < *s.exit_return_check_at) return;
        check_off(s, sample);
    }
}

}  // namespace pelbux::supervisor
