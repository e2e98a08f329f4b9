// The session's supervisor: the state the connect routine hands over, the thread, the tick and
// its helpers; the liveness checks and self-healing; the three events to the page.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "commands/desktop_tun/ladder/supervisor_state.hpp"

namespace pelbux::supervisor {

// --- The loop -------------------------------------------------------------------------------

SupervisorState monitor_state(MonitorInputs inputs);
// One detached thread running supervise_session.
void spawn_supervisor(SupervisorState state);
// The same thread with a handle, so that a teardown can wait for it to end and join it.
std::shared_ptr<session::SupervisorThread> start_supervisor(SupervisorState state);
void supervise_session(SupervisorState state);

// What a tick step tells the loop.
enum class StepResult : uint8_t { Continue, NextTick, End };

// One tick: steps 1 to 26. Returns End once keep_running is seen cleared.
StepResult run_tick(SupervisorState& s);

// --- Helpers ----------------------------------------------------------------------------------

uint64_t unix_time_ms();
uint64_t uptime_ms();
uint64_t windowed_count(WindowedCount& w, uint64_t n, Instant now);
session::DialTexts dial_target_snapshot(session::XrayCounters& counters);
// 2 for none; 1 when less than 900 whole seconds back (the future counts as recent); else 0.
int returned_recently(const std::optional<Instant>& at, Instant now);
// Whole seconds from `then` to `now`, 0 when then lies in the future.
int64_t whole_seconds_since(Instant then, Instant now);
// Milliseconds since the session start, 0 when negative.
uint64_t session_time(const SupervisorState& s);
bool running(const SupervisorState& s);
// The ledger drain of one tick: dials and stalls.
DrainResult drain_ledger(SupervisorState& s);
// The route check: true when the split routes and the bypass route are present.
bool routes_present(SupervisorState& s);
// Claims the process-wide fresh-configuration request (at most once every 180 s).
bool claim_fresh_config(SupervisorState& s);
void feed(SupervisorState& s, uint64_t at_ms, ladder::CoreEvent event);
void log_line(SupervisorState& s, const std::string& text);
bool phone_mode(const SupervisorState& s);

// --- Liveness and self-healing ------------------------------------------------------------

bool xray_exited(SupervisorState& s);
bool local_addr_bindable(SupervisorState& s, const std::string& address);
// The parse, loopback and unspecified-address rules alone; the socket test comes after.
bool address_passes_rules(const std::string& address);
// The real test: a close-on-exec datagram socket bound to the address with port 0.
bool os_address_bindable(const std::string& address);
std::optional<Uplink> current_uplink(SupervisorState& s);
Result<std::optional<Uplink>, DesktopError> rebuild_guarded(SupervisorState& s,
                                                            const std::optional<Uplink>& uplink,
                                                            const config::RungSelection& selection);
void after_rebuild(SupervisorState& s, const std::optional<Uplink>& uplink);
void self_heal(SupervisorState& s, const std::string& reason);
void log_pulse(SupervisorState& s, const PulseSample& sample, const ladder::CoreVerdict& verdict,
               const std::optional<std::string>& reason);
// The profile rebuild's supervisor side.
Result<std::optional<Uplink>, DesktopError> rebuild_after_profile_change(SupervisorState& s);
// After every completed switch or rebuild.
void reset_probe_timers(SupervisorState& s);

// --- Events ---------------------------------------------------------------------------------

void emit_pulse(SupervisorState& s, const std::string& level, const PulseSample& sample);
void emit_transport(SupervisorState& s, const std::string& verdict, uint64_t rung,
                    const std::string& stage, const std::string& desc);
void emit_selfheal(SupervisorState& s, const std::string& reason, const std::string& result);
std::string describe_rung(const SupervisorState& s, const config::Rung& rung);
std::string current_path_text(const session::SessionConfig& config);
const config::Rung& rung_at(const config::Ladder& ladder, uint64_t index);
// (via relay, label) of a rung.
std::pair<bool, std::string> transport_label(const nlohmann::json& doc, size_t relay, size_t node,
                                             uint16_t xray_port);

}  // namespace pelbux::supervisor
