/*
 * Rebuilds the tunnel of a running session when a check finds it broken, and writes the pulse
 * lines that describe its traffic. self_heal looks for an uplink whose address can be bound,
 * applies its limits on how often to try, and calls rebuild_guarded. On success after_rebuild
 * brings the shared SupervisorState in line with the new tunnel and tells the diagnosis core about
 * it. A profile change goes through rebuild_after_profile_change, which skips those limits, and
 * its caller then runs after_rebuild too. Failed heals leave their text in the state, so that the
 * last one can be reported once the attempts run out.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "commands/desktop_tun/ladder/core_assess.hpp"
#include "commands/desktop_tun/ladder/supervisor.hpp"

namespace pelbux::supervisor {
namespace {

// What a session ended by failed heals reports when no heal failed with an error of its own (the
// rebuilds ran, the tunnel still did not carry).
constexpr const char* kHealsExhaustedText =
    "Туннель не восстанавливается — маршруты сняты. Подключитесь заново.";
// The six holes are filled by position, so their order must match the array that log_pulse builds.
constexpr const char* kPulseCounts =
    "попыток {}, таймаут {}, reset {}, xhttp-ошибок {}, bind-отказов {}, DNS-промахов {}";

// Copies the pattern and puts the values into its "{}" holes from left to right. With 7 and 2 as
// the first two values the line begins "попыток 7, таймаут 2". Once holes or values run out, the
// rest of the pattern is copied as it stands.
std::string fill_counts(const std::array<uint64_t, 6>& v) {
    std::string out;
    const std::string pattern = kPulseCounts;
    size_t i = 0, pos = 0;
    while (true) {
        size_t hole = pattern.find("{}", pos);
        if (hole == std::string::npos || i >= v.size()) {
            out += pattern.substr(pos);
            break;
        }
        out += pattern.substr(pos, hole - pos) + std::to_string(v[i++]);
        pos = hole + 2;
    }
    return out;
}

// Marks the session as rebuilding for the life of the guard. A rebuild allocates, builds JSON
// and touches files, so it can throw; a flag left set would make a dead session look like one
// in the middle of a rebuild to the status commands.
class RebuildingMark {
  public:
    // Keeps a reference, so the flag must outlive the guard. Guards must not be nested on one
    // flag: the inner one would clear it while the outer rebuild is still running.
    explicit RebuildingMark(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
    ~RebuildingMark() { flag_.store(false); }
    RebuildingMark(const RebuildingMark&) = delete;
    RebuildingMark& operator=(const RebuildingMark&) = delete;

  private:
    std::atomic<bool>& flag_;
};

}  // namespace

bool xray_exited(SupervisorState& s) { return s.ports.system->child_exited(); }

bool address_passes_rules(const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
    const uint32_t host = ntohl(a.s_addr);
    return (host >> 24) != 127 && host != 0;
}

// Tests an address by binding a UDP socket to it with port 0, which sends nothing and leaves the
// port to the system. Just EADDRNOTAVAIL counts as "the address is gone"; other errors, such as
// running out of descriptors, say nothing about the address and must not set off a rebuild.
bool os_address_bindable(const std::string& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno != EADDRNOTAVAIL;
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return rc == 0 || err != EADDRNOTAVAIL;
}

bool local_addr_bindable(SupervisorState& s, const std::string& address) {
    return address_passes_rules(address) && s.ports.system->address_bindable(address);
}

// Prefers the interface found now and falls back to the saved uplink, which is not tested here and
// may be empty.
std::optional<Uplink> current_uplink(SupervisorState& s) {
    auto found = s.ports.system->main_interface();
    if (found && local_addr_bindable(s, found->address)) return *found;
    return s.saved_uplink;
}

// The rebuild time is stamped before the work starts, so a rebuild that fails or throws is
// recorded as well. The uplink in a successful result is what after_rebuild expects.
Result<std::optional<Uplink>, DesktopError> rebuild_guarded(SupervisorState& s,
                                                            const std::optional<Uplink>& uplink,
                                                            const config::RungSelection& selection) {
    const RebuildingMark mark(*s.rebuilding);
    s.last_rebuild_at = s.ports.clock->now_ms();
    return s.ports.system->rebuild(uplink, selection);
}

// Rebuilds on the current rung without counting as a heal attempt. If the main interface is
// missing or its address cannot be bound, the system port gets an empty uplink, not the saved one.
Result<std::optional<Uplink>, DesktopError> rebuild_after_profile_change(SupervisorState& s) {
    const RebuildingMark mark(*s.rebuilding);
    s.last_rebuild_at = s.ports.clock->now_ms();
    config::RungSelection selection;
    if (s.current_rung < s.ladder.size()) selection.rung = s.ladder[s.current_rung];
    selection.local_exit_transport = 0;
    selection.local_exit_off = s.exit_off;
    std::optional<Uplink> uplink;
    if (auto found = s.ports.system->main_interface();
        found && local_addr_bindable(s, found->address))
        uplink = *found;
    return s.ports.system->rebuild(uplink, selection);
}

// Puts probing back to the start after a rebuild: the transport is unconfirmed, certificate
// windows are empty and the next probe is two minutes away. The core gets SwitchDone even if the
// rung stayed the same.
void reset_probe_timers(SupervisorState& s) {
    s.confirmed = false;
    s.probe_started = s.probe_retry = s.volume_urgent = false;
    s.probe_deferrals = 0;
    s.volume_inconclusive = 0;
    s.probe_round_at.reset();
    s.next_probe_at = s.ports.clock->now_ms() + 120000;
    s.x509_window = {};
    s.x509_node_window = {};
    feed(s, session_time(s), ladder::SwitchDone{static_cast<uint8_t>(std::min<uint64_t>(s.current_rung, 255))});
}

// Call it after a successful rebuild. An empty uplink leaves the saved one in place, and a changed
// address is reported to the core before reset_probe_timers reports the rung.
void after_rebuild(SupervisorState& s, const std::optional<Uplink>& uplink) {
    if (uplink) {
        if (uplink->address != s.uplink_address) {
            s.uplink_address = uplink->address;
            feed(s, session_time(s), ladder::UplinkChanged{3});
        }
        s.saved_uplink = uplink;
    }
    s.rebuilds += 1;
    s.rebuild_strategy_done = false;
    s.exit_in_config = s.exit_configured && !s.exit_off;
    s.video_samples.clear();
    reset_probe_timers(s);
}

// Runs its checks from cheap to costly and returns at the first that says no: session over,
// network missing, too soon after the last attempt, attempts used up. What remains is one rebuild
// on the current rung.
void self_heal(SupervisorState& s, const std::string& reason) {
    // A supervisor outliving its session touches nothing.
    if (!running(s)) return;
    // While the network is missing, the interface is looked up at most once in 15 seconds.
    Instant now = s.ports.clock->now_ms();
    if (s.waiting_for_network && s.last_network_check &&
        whole_seconds_since(*s.last_network_check, now) < 15)
        return;
    s.last_network_check = now;
    auto found = s.ports.system->main_interface();
    std::optional<Uplink> uplink;
    if (found && local_addr_bindable(s, found->address)) uplink = *found;
    if (!uplink) {
        // The message is written on entering the wait, not on each later check.
        if (s.waiting_for_network) return;
        s.waiting_for_network = true;
        log_line(s, "[desktop] Самолечение отложено (" + reason + "): сеть недоступна, жду");
        return;
    }
    s.waiting_for_network = false;
    now = s.ports.clock->now_ms();
    // Attempts count for ten minutes. Stamps later than the current time are kept, so a clock that
    // steps back does not free up attempts.
    std::erase_if(s.heal_attempts,
                  [&](Instant a) { return a <= now && (now - a) / 1000 >= 600; });
    // Once old attempts have expired, the exhausted branch can run and report again.
    if (s.heal_attempts.size() < 6) s.heal_exhausted = false;
    // Leaves at least 25 seconds between attempts.
    if (s.last_heal_attempt &&
        (*s.last_heal_attempt > now || whole_seconds_since(*s.last_heal_attempt, now) < 25))
        return;
    if (s.heal_attempts.size() >= 6) {
        if (s.heal_exhausted || !running(s)) return;
        s.heal_exhausted = true;
        // Deliberately fails open: the core keeps running, traffic leaves outside the tunnel
        // until the user reconnects.
        if (auto saved = s.route_state->take()) s.ports.system->restore_network(*saved, false);
        if (running(s))
            s.ports.system->cleanup_routes_for(s.session_config->tun_name);
        log_line(s, "[desktop] Пересборка туннеля не помогает — маршруты сняты, нужен ручной "
                    "реконнект");
        // The session is over: the commands report it ended, with the last heal's error.
        s.session_config->ended_error->set(s.last_heal_error.empty() ? kHealsExhaustedText
                                                                      : s.last_heal_error);
        emit_selfheal(s, reason, "exhausted");
        return;
    }
    // Counted before the rebuild, so attempts that fail or throw use up the limit too. A success
    // does not empty the list: six rebuilds within ten minutes exhaust it even if each of them
    // worked.
    s.heal_attempts.push_back(now);
    s.last_heal_attempt = now;
    log_line(s, "[desktop] Самолечение: " + reason + " — пересобираю туннель");
    emit_selfheal(s, reason, "healing");
    if (!running(s)) return;
    config::RungSelection selection;
    selection.rung = rung_at(s.ladder, s.current_rung);
    selection.local_exit_transport = 0;
    selection.local_exit_off = s.exit_off;
    auto result = rebuild_guarded(s, uplink, selection);
    if (!result) {
        const DesktopError& e = result.error();
        log_line(s, "[desktop] Самолечение не удалось: " + std::string(user_message(e)));
        s.last_heal_error = std::string(user_message(e));
        // The first driver or adapter error is free: its attempt is taken back and the 25-second
        // gap dropped, so the next call may rebuild at once. The flag stays set until a heal
        // succeeds, which keeps this from looping.
        if ((e.kind == ErrorKind::TunDriver || e.kind == ErrorKind::AdapterDown) &&
            !s.leftovers_cleaned) {
            s.leftovers_cleaned = true;
            if (!s.heal_attempts.empty()) s.heal_attempts.pop_back();
            s.last_heal_attempt.reset();
            log_line(s, "[desktop] Остатки адаптера убраны — повторяю пересборку вне очереди");
        }
        emit_selfheal(s, reason, "failed");
        return;
    }
    after_rebuild(s, *result);
    s.heal_exhausted = false;
    s.leftovers_cleaned = false;
    s.last_heal_error.clear();
    log_line(s, "[desktop] Самолечение: туннель пересобран");
    emit_selfheal(s, reason, "ok");
}

// Writes one line per active tick while there is trouble, and one summary for a run of clean
// ticks. A heal reason replaces the status and makes the tick count as not clean, whatever the
// verdict says.
void log_pulse(SupervisorState& s, const PulseSample& p, const ladder::CoreVerdict& v,
               const std::optional<std::string>& reason) {
    std::string status;
    if (reason) status = *reason;
    else if (v.state == ladder::CoreState::Clean) status = "OK";
    else if (v.state == ladder::CoreState::Interfered)
        status = "помехи: " + ladder::diagnoses_text(v.diagnoses);
    else status = "сеть недоступна";
    const bool clean = !reason && v.state == ladder::CoreState::Clean;
    const std::string path = current_path_text(*s.session_config);
    const std::array<uint64_t, 6> six{p.attempts,     p.timeouts,      p.resets,
                                      p.transport_errors, p.bind_failures, p.resolve_failures};
    const bool active = std::any_of(six.begin(), six.end(), [](uint64_t c) { return c > 0; }) ||
                        p.x509_mismatches > 0;
    const Instant now = s.ports.clock->now_ms();
    // Idle ticks are not counted, so the number of measurements in the summary is the number of
    // ticks with activity.
    if (clean && active) {
        for (size_t i = 0; i < 6; ++i) s.pulse_sums[i] += six[i];
        s.clean_ticks += 1;
    }
    // The clean ticks are summed up when the channel stops being clean, so an "OK" never stands
    // for ticks of an outage that came after them.
    if (s.clean_ticks > 0 && (whole_seconds_since(s.last_aggregate_at, now) >= 60 || !clean)) {
        // Twelve active clean ticks over 60 seconds give one line with their sums. After a long
        // idle spell the first active clean tick is written at once, because the last summary is
        // already over a minute old.
        log_line(s, "[desktop] Пульс(агрегат, " + std::to_string(s.clean_ticks) + " замеров): " +
                        path + " | " + fill_counts(s.pulse_sums) + " → OK");
        s.clean_ticks = 0;
        s.pulse_sums = {};
        s.last_aggregate_at = now;
    }
    if (active && !clean)
        log_line(s, "[desktop] Пульс(5с): " + path + " | " + fill_counts(six) + ", x509-отказов " +
                        std::to_string(p.x509_mismatches) + " (накоплено " +
                        std::to_string(s.x509_total) + ") → " + status);
}

}  // namespace pelbux::supervisor
