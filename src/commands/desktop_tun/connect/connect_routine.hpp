// The connect routine: one connect request turned into a running session (core started, TUN
// device up, address, routes and DNS installed), or an error after undoing what it had set up.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/resolve.hpp"
#include "commands/desktop_tun/ladder/freeze_watcher.hpp"
#include "commands/desktop_tun/ladder/supervisor.hpp"
#include "commands/desktop_tun/connect/connect_ladder.hpp"
#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/desktop_tun/session/engine_log.hpp"
#include "commands/desktop_tun/session/routes_dns.hpp"
#include "commands/desktop_tun/session/session_records.hpp"
#include "commands/desktop_tun/session/tun_wait.hpp"
#include "commands/desktop_tun/session/uplink.hpp"
#include "commands/phone_proxy/phone_proxy.hpp"
#include "commands/phone_proxy/socks5_phone.hpp"
#include "commands/vpn/engine.hpp"
#include "common/result.hpp"

namespace pelbux::session {

// Everything the routine takes from the process and the system, so that tests can run it over
// a scripted runner and a temporary directory. The defaults are the real ones.
struct ConnectEnv {
    CommandRunner* runner = &system_runner();
    DnsFiles dns = system_dns_files();
    HostResolver resolve = system_resolve;              // the server name
    const config::Resolver* config_resolver = nullptr;  // names inside the configuration
    std::optional<std::string> probe_password = {};     // the process's own when absent
    // Where the core program is looked for; `core_build_dir` absent: the build's own place.
    std::string resource_dir;
    std::string exe_dir;
    std::optional<std::string> core_build_dir = {};
    // The root-only directory of the configuration file and of the core's sockets (below it);
    // empty: the run directory.
    std::string run_dir;
    // Sends "vpn-stage" with this payload; a failure to send is the sender's business.
    std::function<void(const nlohmann::json&)> emit_stage = {};
    TunWaitTiming tun_wait = {};
    // Wall-clock milliseconds for the fingerprint of the day; absent: the process clock.
    std::function<int64_t()> wall_ms = {};
    // The pre-flight scan and the live-path race; absent: the real ones (the scan resolves
    // through `config_resolver` when it is set).
    PreflightFn preflight = {};
    RaceFn race = {};
    // The phone-mode settings at this connect; absent: never phone mode.
    std::function<phone::PhoneProxy()> load_phone = {};
    // The phone's SOCKS5 handshake timing; tests script it.
    std::function<Result<uint64_t, phone::PhoneProxyError>(const ValidatedPhoneProxy&)>
        phone_handshake = [](const ValidatedPhoneProxy& p) { return phone::time_phone_handshake(p); };
    // Starts the freeze watcher of the direct path to the main server.
    std::function<void(ladder::FreezeWatcherInputs)> start_freeze_watcher =
        [](ladder::FreezeWatcherInputs in) { ladder::spawn_freeze_watcher(std::move(in)); };
    // The supervisor's events to the page ("vpn-pulse", "vpn-transport", "vpn-selfheal").
    std::function<void(const std::string&, const nlohmann::json&)> emit_event = {};
    // What has cancelled the connect, nothing while it may go on. Asked between steps: a
    // cancelled connect takes down what it has made so far and fails with the cancel's error.
    std::function<std::optional<std::string>()> cancelled = {};
    // Every session runs supervised; tests of the routine alone turn it off.
    bool supervise = true;
    // Starts the session's supervisor thread; it throws when the system gives no thread.
    std::function<std::shared_ptr<SupervisorThread>(supervisor::SupervisorState)> start_supervisor =
        [](supervisor::SupervisorState s) { return supervisor::start_supervisor(std::move(s)); };
};

void emit_vpn_stage(const ConnectEnv& env, const std::string& stage);

// The blocking body; runs on the blocking pool. The caller holds the engine's transition lock.
Result<TunnelSession, DesktopError> bring_up_full_tunnel(const ConnectRequest& request,
                                                         const std::shared_ptr<EngineLog>& log,
                                                         const ConnectEnv& env);

}  // namespace pelbux::session
