// The supervisor's reach into the world, each behind one small interface so that the same tick
// runs over the real system in a session and over scripted answers in the scenario tool: the
// clock, the system (child, addresses, uplink, commands, counters, rebuild, route undo, scan),
// the diagnosis core, the event emitter and the process-wide values.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/transports.hpp"
#include "commands/desktop_tun/config/xray_config.hpp"
#include "commands/desktop_tun/ladder/diagnosis_core.hpp"
#include "commands/desktop_tun/ladder/diagnostics_snapshot.hpp"
#include "commands/desktop_tun/ladder/freeze_mark.hpp"
#include "commands/desktop_tun/ladder/live_race.hpp"
#include "commands/desktop_tun/ladder/preflight_scan.hpp"
#include "commands/desktop_tun/ladder/probe_net.hpp"
#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/desktop_tun/session/route_state.hpp"
#include "commands/desktop_tun/session/uplink.hpp"
#include "common/result.hpp"

namespace pelbux::supervisor {

using session::DesktopError;
using session::Uplink;

// Rung once when the session is asked to end: a pause that waits on it ends then.
class StopBell {
  public:
    void ring();
    // Waits `ms` or until the bell rings; true when it has rung.
    bool wait_ms(int64_t ms);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool rung_ = false;
};

// Every supervisor instant is a signed millisecond reading of one clock that counts suspend.
class SupervisorClock {
  public:
    virtual ~SupervisorClock() = default;
    virtual int64_t now_ms() = 0;
    // Milliseconds since the Unix epoch (0 before it), the dial ledger's time base.
    virtual uint64_t unix_ms() = 0;
    // Milliseconds since the process start, at least 1.
    virtual uint64_t uptime_ms() = 0;
    virtual void sleep_ms(int64_t ms) = 0;
    // A pause that the session's stop request cuts short. A scripted clock has no one to ring
    // it and just lets the time pass.
    virtual void pause_ms(int64_t ms, StopBell& bell) {
        (void)bell;
        sleep_ms(ms);
    }
};

struct NetdevCounters {
    uint64_t rx = 0;
    uint64_t tx = 0;
};

class SystemPorts {
  public:
    virtual ~SystemPorts() = default;
    // Whether the session's core has ended.
    virtual bool child_exited() = 0;
    // The operating system's answer for an address that passed the parse, loopback and
    // unspecified-address rules.
    virtual bool address_bindable(const std::string& address) = 0;
    virtual Result<Uplink, DesktopError> main_interface() = 0;
    virtual session::CommandRunner& runner() = 0;
    virtual std::optional<NetdevCounters> tun_counters(const std::string& tun) = 0;
    // The session's rebuild; gives the uplink it used.
    virtual Result<std::optional<Uplink>, DesktopError> rebuild(
        const std::optional<Uplink>& uplink, const config::RungSelection& selection) = 0;
    virtual void restore_network(const session::RouteState& state, bool adapter_gone) = 0;
    // The routes of the device by name; of the host routes only those recorded as added.
    virtual void cleanup_routes_for(const std::string& tun) = 0;
    virtual ladder::PreflightResults preflight(const std::vector<config::PreflightNode>& nodes) = 0;
    // The session's name resolver, as its configuration builds use it (a relay's dial target
    // is the address its host resolves to).
    virtual const config::Resolver& resolver() { return config::system_resolver(); }
    // The live-path race of a switch's candidates.
    virtual std::vector<ladder::RaceResult> race(const config::ProbeCredentials& credentials,
                                                 const std::vector<size_t>& candidates) {
        return ladder::race_probes(credentials, candidates);
    }
    // The network parts of the probe runner and of local-exit supervision. Each defaults to the
    // real code; the scenario tool scripts them.
    // Target `index` (from 0) of a main round, with `budget` left of the round.
    virtual ladder::TargetAnswer probe_target(size_t index,
                                              const config::ProbeCredentials& credentials,
                                              ladder::milliseconds budget) {
        return ladder::probe_main_target(
            ladder::main_probe_targets().at(index),
            {credentials.user, credentials.password, credentials.socket}, budget);
    }
    // One connect of the control probe beside the tunnel.
    virtual Result<void, std::string> control_connect(uint32_t address, uint16_t port,
                                                      ladder::milliseconds limit) {
        return ladder::control_connect(address, port, limit);
    }
    // The phone's handshake in milliseconds (the control probe of phone mode).
    virtual Result<uint64_t, std::string> phone_handshake(const ValidatedPhoneProxy& phone) {
        return ladder::phone_handshake_ms(phone);
    }
    // One attempt of a volume probe against mirror 0 or 1, through the probe gate.
    virtual ladder::VolumeReply volume_attempt(size_t mirror,
                                               const config::ProbeCredentials& credentials,
                                               ladder::milliseconds budget) {
        const ladder::VolumeMirror& m = ladder::volume_mirrors().at(mirror);
        return ladder::volume_attempt_through_gate(
            {credentials.user, credentials.password, credentials.socket}, m.host, 80, m.path, budget);
    }
    // The network part of the video-path check; its lines go to `log`.
    virtual bool video_path(const std::vector<std::string>& hosts, ladder::milliseconds budget,
                            const std::function<void(const std::string&)>& log) {
        return ladder::video_path_check(hosts, budget, log);
    }
    // The direct check of the local-exit server: the bytes its keep-alive GET read.
    virtual Result<uint64_t, std::string> direct_exit(const std::string& host, uint16_t port,
                                                      const std::string& sni) {
        return ladder::direct_exit_check(host, port, sni);
    }
};

class CorePort {
  public:
    virtual ~CorePort() = default;
    virtual void feed(ladder::DiagnosisCore& core, uint64_t now_ms, ladder::CoreEvent event) = 0;
    virtual ladder::CoreVerdict assess(ladder::DiagnosisCore& core, uint64_t now_ms) = 0;
};

class EventPort {
  public:
    virtual ~EventPort() = default;
    // Hands one event to the page; failures are the port's to drop.
    virtual void emit(const std::string& name, const nlohmann::json& payload) = 0;
};

class ProcessValues {
  public:
    virtual ~ProcessValues() = default;
    // The uptime of the last fresh-configuration request (0: none yet).
    virtual std::atomic<uint64_t>& fresh_config_ms() = 0;
    // The foreign-leg freeze mark, flag and time read as one pair (`read_freeze_mark`).
    virtual ladder::FreezeMark freeze_mark() = 0;
    virtual std::optional<uint64_t> read_manual_rung() = 0;
    // Stores into the snapshot slot under its lock, and only while keep_running still holds
    // (checked under that lock, so a teardown that empties the slot is never undone).
    virtual void store_snapshot(ladder::DiagnosticsSnapshot snapshot,
                                const std::atomic<bool>& keep_running) = 0;
    // Into the process-wide carry slot: the next connect goes on counting this session.
    virtual void note_session_carry(ladder::SessionCarry carry) = 0;
};

struct SupervisorPorts {
    std::shared_ptr<SupervisorClock> clock;
    std::shared_ptr<SystemPorts> system;
    std::shared_ptr<CorePort> core;
    std::shared_ptr<EventPort> events;
    std::shared_ptr<ProcessValues> process;
};

// The real clock, core and process values. The process start behind uptime_ms is taken at
// start-up (see mark_process_start).
std::shared_ptr<SupervisorClock> system_supervisor_clock();
std::shared_ptr<CorePort> real_core_port();
std::shared_ptr<ProcessValues> real_process_values();
void mark_process_start();

// The process-wide values themselves.
std::atomic<uint64_t>& fresh_config_request_ms();
std::atomic<bool>& foreign_freeze_flag();
std::atomic<uint64_t>& foreign_freeze_time_ms();

}  // namespace pelbux::supervisor
