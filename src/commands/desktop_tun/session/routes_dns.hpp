// The TUN address, the split and policy routes, the servers' host routes and the resolver
// settings of a session; their undoing with and without a RouteState; and the start-up clean-up
// of what an earlier run left behind.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/desktop_tun/session/engine_log.hpp"
#include "commands/desktop_tun/session/error_seam.hpp"
#include "commands/desktop_tun/session/route_state.hpp"
#include "common/result.hpp"

namespace pelbux::session {

inline constexpr std::string_view kTunAddress = "198.18.0.1/30";
inline constexpr std::string_view kBypassTable = "100";
inline constexpr std::string_view kCoreMark = "255";
inline constexpr std::string_view kRulePriority = "100";
inline constexpr const char* kTunResolvers[] = {"77.88.8.8", "77.88.8.1", "8.8.8.8", "1.1.1.1"};

// The resolver file and the root-only copy of its original text kept while it is rewritten, so
// that the clean-up after a crash can put it back.
struct DnsFiles {
    std::string resolv_conf = "/etc/resolv.conf";
    std::string backup;
};
// The files of this system (test binaries may name others through a test hook).
DnsFiles system_dns_files();

// The text the set-up writes when resolvectl is absent.
std::string tunnel_resolv_conf();

bool resolvectl_available(CommandRunner& runner);

Result<RouteState, DesktopError> setup_tun_routes_dns(CommandRunner& runner, const std::string& tun,
                                                      const std::vector<Ipv4>& bypass,
                                                      EngineLog* log, const DnsFiles& files);
void restore_network(CommandRunner& runner, const RouteState& state, bool adapter_gone,
                     const DnsFiles& files);
void cleanup_routes_for(CommandRunner& runner, const std::string& tun,
                        const std::vector<Ipv4>& bypass);
void cleanup_tun_leftovers(CommandRunner& runner, const DnsFiles& files);

}  // namespace pelbux::session
