// The supervisor thread's own record of a session, and the switch reason the pulse event shows.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/ladder.hpp"
#include "commands/desktop_tun/config/rung_map.hpp"
#include "commands/desktop_tun/config/transports.hpp"
#include "commands/desktop_tun/ladder/core_verdict.hpp"
#include "commands/desktop_tun/ladder/diagnosis_core.hpp"
#include "commands/desktop_tun/ladder/supervisor_ports.hpp"
#include "commands/desktop_tun/session/engine_log.hpp"
#include "commands/desktop_tun/session/session_records.hpp"
#include "commands/desktop_tun/session/xray_counters.hpp"

namespace pelbux::supervisor {

using Instant = int64_t;   // milliseconds of the boot-time clock
using Duration = int64_t;  // milliseconds

enum class SwitchReasonKind : uint8_t {
    Degraded = 0,
    Silent = 1,
    Returned = 2,
    Noloc = 3,
    NolocBack = 4
};
// "degraded", "silent", "returned", "noloc", "nolocBack".
std::string_view switch_reason_text(SwitchReasonKind kind);

struct SwitchReason {
    std::optional<SwitchReasonKind> kind;
    uint32_t loss_pct = 0;
    uint32_t minutes = 0;
    std::optional<Instant> set_at;
};

struct SwitchReasonCell {
    std::mutex mu;
    SwitchReason value;
    SwitchReason get() {
        std::lock_guard lk(mu);
        return value;
    }
    void set(SwitchReason v) {
        std::lock_guard lk(mu);
        value = v;
    }
};

// A total with the instant of its last addition; see windowed_count.
struct WindowedCount {
    uint64_t total = 0;
    std::optional<Instant> at;
};

// What one tick takes from the counters: the ten line counts in their order, then the dial
// ledger's dials and stalls.
struct PulseSample {
    uint64_t attempts = 0;
    uint64_t timeouts = 0;
    uint64_t resets = 0;
    uint64_t transport_errors = 0;
    uint64_t bind_failures = 0;
    uint64_t resolve_failures = 0;
    uint64_t x509_mismatches = 0;
    uint64_t x509_node_mismatches = 0;
    uint64_t video_requests = 0;
    uint64_t real_certificates = 0;
    uint64_t dials = 0;
    uint64_t stalls = 0;
    uint64_t refusals = 0;  // dials the entry refused
    uint64_t failures = 0;  // requests ended in an error of no class
    uint64_t stalled_of = 0;  // dials opened since the oldest of this tick's stalls
    std::optional<uint64_t> rx;  // bytes the tunnel device received since the last tick
};

struct TrafficReading {
    std::optional<Instant> at;
    uint64_t rx = 0;
    uint64_t tx = 0;
};

struct SupervisorState {
    std::optional<uint64_t> manual_choice;
    ladder::DiagnosisCore core;
    std::shared_ptr<EventPort> app;
    config::Ladder ladder;
    config::RelayGroups relay_groups;
    std::vector<config::PreflightNode> preflight_nodes;
    config::RungMap rung_map;
    std::string uplink_address;
    std::vector<Instant> heal_attempts;
    Instant last_route_check = 0;
    std::optional<Instant> last_heal_attempt;
    std::optional<Instant> last_network_check;
    std::optional<Instant> probe_mark_at;
    bool heal_exhausted = false;
    std::string last_heal_error;  // the user-facing text of the last failed heal
    bool leftovers_cleaned = false;
    bool waiting_for_network = false;
    bool rebuild_strategy_done = false;
    std::vector<std::pair<Instant, uint64_t>> video_samples;
    Duration video_window = 300000;
    Duration exit_off_interval = 600000;
    std::optional<Instant> exit_check_at;
    std::optional<Instant> exit_return_check_at;
    std::optional<Instant> exit_returned_at;
    uint32_t exit_failures = 0;
    uint32_t exit_successes = 0;
    bool exit_configured = false;
    bool exit_off = false;
    bool exit_in_config = false;
    std::optional<Uplink> saved_uplink;
    std::optional<ladder::CoreVerdict> previous_verdict;
    Instant manual_choice_at = 0;
    Instant session_start = 0;
    Instant last_scan = 0;
    Instant next_probe_at = 0;
    Instant last_pulse_at = 0;
    Instant last_aggregate_at = 0;
    std::optional<Instant> last_rebuild_at;
    std::optional<Instant> probe_round_at;
    std::optional<Instant> last_sni_note_at;
    std::optional<Instant> last_switch_at;
    std::optional<TrafficReading> traffic_sample;  // set with an empty instant after a failed read
    std::optional<uint64_t> tick_rx;  // the device's received bytes at the last tick's reading
    WindowedCount x509_window;
    WindowedCount x509_node_window;
    nlohmann::json connect_config;
    std::shared_ptr<session::EngineLog> log;
    std::shared_ptr<const session::SessionConfig> session_config;
    std::shared_ptr<session::XrayChildCell> xray_child;
    std::shared_ptr<session::RouteStateCell> route_state;
    std::shared_ptr<session::XrayCounters> counters;
    std::shared_ptr<std::atomic<bool>> keep_running;
    std::shared_ptr<std::atomic<bool>> rebuilding;
    std::shared_ptr<std::mutex> rebuild_lock;
    std::shared_ptr<SwitchReasonCell> switch_reason;
    // Rung by the session's stop request; none when nobody can ring it (the scenario tool).
    std::shared_ptr<StopBell> stop_bell;
    std::string last_level = "ok";
    uint64_t current_rung = 0;
    uint64_t probe_count = 0;
    uint64_t x509_total = 0;
    std::array<uint64_t, 6> pulse_sums{};
    uint32_t probe_deferrals = 0;
    uint32_t volume_inconclusive = 0;
    uint32_t tls_sub_failures = 0;
    uint32_t clean_ticks = 0;
    uint32_t hot_switches = 0;
    uint32_t rebuilds = 0;
    bool default_direct = false;
    bool probe_started = false;
    bool probe_retry = false;
    bool volume_urgent = false;
    bool confirmed = false;
    bool canary_active = false;
    bool dpi_mitm = false;
    bool give_up_logged = false;
    uint8_t bypass_state = 0;

    // Not part of the session's record: how the state reaches the world, and an observer of tick
    // boundaries (the scenario tool's; empty in a session).
    SupervisorPorts ports;
    std::function<void(uint64_t tick, bool ended)> tick_hook;
};

// The inputs of monitor_state, as the connect routine hands them over.
struct MonitorInputs {
    ladder::DiagnosisCore core;
    config::Ladder ladder;
    config::RelayGroups relay_groups;
    std::vector<config::PreflightNode> preflight_nodes;
    config::RungMap rung_map;
    std::string uplink_address;
    std::optional<Uplink> saved_uplink;
    Instant session_start = 0;
    nlohmann::json connect_config;
    std::shared_ptr<session::EngineLog> log;
    std::shared_ptr<const session::SessionConfig> session_config;
    std::shared_ptr<session::XrayChildCell> xray_child;
    std::shared_ptr<session::RouteStateCell> route_state;
    std::shared_ptr<session::XrayCounters> counters;
    std::shared_ptr<std::atomic<bool>> keep_running;
    std::shared_ptr<std::atomic<bool>> rebuilding;
    std::shared_ptr<std::mutex> rebuild_lock;
    uint64_t start_rung = 0;
    SupervisorPorts ports;  // ports.events is the application's emitter
};

// The supervisor clock's reading now, and the milliseconds since an earlier reading (0 when
// the clock reads earlier).
inline Instant now(SupervisorState& s) { return s.ports.clock->now_ms(); }
inline uint64_t elapsed_ms(SupervisorState& s, Instant since) { return config::elapsed_ms(since, now(s)); }

// A count or duration as the 32-bit field of an event, saturating.
inline uint32_t sat32(uint64_t v) { return v > 0xffffffffULL ? 0xffffffffU : static_cast<uint32_t>(v); }

}  // namespace pelbux::supervisor
