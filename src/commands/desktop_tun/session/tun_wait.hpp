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

// The core makes its device some tens of milliseconds after it starts: the wait looks often
// enough to notice it then, and ends at the first of `attempts` looks or `limit`.
struct TunWaitTiming {
    int attempts = 400;
    std::chrono::milliseconds interval{25};
    std::chrono::milliseconds limit{10000};
};

// Looks for the device every `interval` while the start's readers have not yet seen its
// "proxy/tun: … up" line, and asks `ip link show` at once when they have; without the line it
// still asks every tenth look, for a core that makes the device without saying so.
class TunWatch {
  public:
    TunWatch(CommandRunner& runner, std::string tun, TunWaitTiming timing, const XrayCounters* counters,
             uint64_t generation);
    // Whether the device is there now; false once the time is up (`expired` then true).
    bool present();
    bool expired() const;
    void pause() const;

  private:
    CommandRunner& runner_;
    std::string tun_;
    TunWaitTiming timing_;
    const XrayCounters* counters_;
    uint64_t generation_;
    int looks_ = 0;
    std::chrono::steady_clock::time_point until_;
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
