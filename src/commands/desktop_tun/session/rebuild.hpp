// The rebuild: the running core and the session's routes replaced in place, without ending the
// session, from the configuration inputs the session keeps and a fresh uplink.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/desktop_tun/config/resolve.hpp"
#include "commands/desktop_tun/config/xray_config.hpp"
#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/desktop_tun/session/engine_log.hpp"
#include "commands/desktop_tun/session/routes_dns.hpp"
#include "commands/desktop_tun/session/session_records.hpp"
#include "commands/desktop_tun/session/tun_wait.hpp"
#include "commands/desktop_tun/session/xray_counters.hpp"

namespace pelbux::session {

// The parts of a session a rebuild works on.
struct RebuildParts {
    std::shared_ptr<const SessionConfig> config;
    std::shared_ptr<XrayChildCell> xray_child;
    std::shared_ptr<RouteStateCell> route_state;
    std::shared_ptr<EngineLog> log;
    std::shared_ptr<XrayCounters> counters;
    std::shared_ptr<std::atomic<bool>> keep_running;
    std::shared_ptr<std::mutex> rebuild_lock;
};

// What the rebuild takes from the process and the system; the defaults are the real ones.
struct RebuildEnv {
    CommandRunner* runner = &system_runner();
    DnsFiles dns = system_dns_files();
    const config::Resolver* resolver = nullptr;  // names inside the configuration
    // Whether an uplink's local address still serves outgoing connections.
    std::function<bool(const std::string&)> bindable = {};
    // The adapter wait: attempts and pause (40 × 250 ms).
    TunWaitTiming adapter_wait = {};
    // Where the interface index of a device is read ("<root>/<tun>/ifindex").
    std::string sys_class_net = "/sys/class/net";
};

// Kills the old core, undoes the old routes, writes a fresh configuration with `uplink` and
// `selection`, starts the core again, waits for the adapter and sets the routes and DNS up.
// Gives the uplink it was handed. Holds the rebuild lock throughout.
Result<std::optional<Uplink>, DesktopError> rebuild_tunnel(const RebuildParts& parts,
                                                           const RebuildEnv& env,
                                                           const std::optional<Uplink>& uplink,
                                                           const config::RungSelection& selection);

// The interface index of the device, from "<root>/<tun>/ifindex"; none when unreadable.
std::optional<uint32_t> tun_ifindex(const std::string& tun,
                                    const std::string& sys_class_net = "/sys/class/net");
// The index text as the kernel writes it: trimmed, an optional leading "+", decimal, 32 bits.
std::optional<uint32_t> parse_ifindex(const std::string& text);

// ConnectFailed "сессия остановлена во время пересборки", user text "Подключение остановлено.".
DesktopError session_stopped_error();

}  // namespace pelbux::session
