// Waiting for the core's TUN inbound to create the device, then installing the routes and DNS.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/desktop_tun/session/engine_log.hpp"
#include "commands/desktop_tun/session/route_state.hpp"
#include "commands/desktop_tun/session/routes_dns.hpp"
#include "commands/desktop_tun/session/xray_process.hpp"

namespace pelbux::session {

// `ip link show TUN` succeeds.
bool tun_link_present(CommandRunner& runner, const std::string& tun);

struct TunWaitTiming {
    int attempts = 40;
    std::chrono::milliseconds interval{250};
};

// The output of the start being waited for: a core that dies before its device is judged by the
// lines its readers read, as an immediate exit is.
struct CoreOutput {
    XrayCounters* counters = nullptr;
    uint64_t generation = 0;
};

// A core found dead while its device was awaited: the kind its captured lines show
// (classify_error_text), CoreFailed when they show none.
DesktopError core_died_error(const CoreOutput& output, std::string message);

// On success logs the device, calls device_up (the connect's "routes" stage) and runs the route
// and DNS set-up.
Result<RouteState, DesktopError> wait_tun_up(CommandRunner& runner, const std::string& tun,
                                             XrayChildCell& xray, EngineLog* log,
                                             const std::function<void()>& device_up,
                                             const std::vector<Ipv4>& bypass, const DnsFiles& files,
                                             TunWaitTiming timing = {}, CoreOutput output = {});

}  // namespace pelbux::session
