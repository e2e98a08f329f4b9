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
// The fail-closed routes behind the split routes: blackholes for both halves of the address
// space at a metric no other route of theirs uses. While the tunnel's device is there its split
// routes win; when the device goes (a rebuild kills the core), these drop what would otherwise
// leave by the default route. The bypass host routes are longer prefixes and stay usable.
inline constexpr std::string_view kFailClosedMetric = "65535";
inline constexpr const char* kSplitRoutes[] = {"0.0.0.0/1", "128.0.0.0/1"};

// Whether an undoing also removes the fail-closed routes: only the end of the session does; a
// rebuild keeps them through its gap.
enum class FailClosed { Remove, Keep };

// The resolver file and the root-only copy of its original text kept while it is rewritten, so
// that the clean-up after a crash can put it back. Beside the copy (host_routes_file) lives the
// root-only record of the host routes the session added, so that the clean-up after a crash
// removes exactly those, never a route of the machine's own to the same address. Without a copy's
// path nothing is kept on disk.
struct DnsFiles {
    std::string resolv_conf = "/etc/resolv.conf";
    std::string backup;
};
std::string host_routes_file(const DnsFiles& files);
// The files of this system (test binaries may name others through a test hook).
DnsFiles system_dns_files();

// The text the set-up writes when resolvectl is absent.
std::string tunnel_resolv_conf();

bool resolvectl_available(CommandRunner& runner);

// A failure after the host routes went in removes those it added, and their record, before it
// answers: the caller's clean-up has no RouteState to learn them from.
Result<RouteState, DesktopError> setup_tun_routes_dns(CommandRunner& runner, const std::string& tun,
                                                      const std::vector<Ipv4>& bypass,
                                                      EngineLog* log, const DnsFiles& files);
// The resolver file is written back only while it still holds exactly the tunnel's lines: a
// newer text written by the system during the session is kept.
void restore_network(CommandRunner& runner, const RouteState& state, bool adapter_gone,
                     const DnsFiles& files, FailClosed fail_closed = FailClosed::Remove);
// The undoing without a RouteState (after a failed connect or rebuild, when the heals give up):
// by name, and of the host routes only those the record lists as added, whose record then goes.
void cleanup_routes_for(CommandRunner& runner, const std::string& tun, const DnsFiles& files,
                        FailClosed fail_closed = FailClosed::Remove);
void cleanup_tun_leftovers(CommandRunner& runner, const DnsFiles& files,
                           FailClosed fail_closed = FailClosed::Remove);
void remove_fail_closed_routes(CommandRunner& runner);

}  // namespace pelbux::session
