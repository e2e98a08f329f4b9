// Which interface and gateway carry the default route, which local address the tunnel's direct
// traffic leaves from, and which IPv4 address a server name stands for.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands/desktop_tun/config/uplink.hpp"
#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/desktop_tun/session/error_seam.hpp"
#include "common/result.hpp"

namespace pelbux::session {

using Ipv4 = std::array<uint8_t, 4>;

// The one uplink record, shared with the configuration builder.
using Uplink = pelbux::Uplink;

struct DefaultRoute {
    std::string gateway;
    std::string device;
};

Result<DefaultRoute, DesktopError> default_route(CommandRunner& runner);
Result<Uplink, DesktopError> main_interface(CommandRunner& runner);

// One answer of the system resolver: an IPv4 address, or a result of another family.
struct ResolvedAddress {
    bool ipv4 = false;
    Ipv4 address{};
};
// Blocking lookup of host with port; the error is the resolver's text.
using HostResolver = std::function<Result<std::vector<ResolvedAddress>, std::string>(
    const std::string& host, uint16_t port)>;
// getaddrinfo.
Result<std::vector<ResolvedAddress>, std::string> system_resolve(const std::string& host,
                                                                 uint16_t port);

Result<Ipv4, DesktopError> resolve_ipv4(const std::string& host, uint16_t port,
                                        const HostResolver& resolver = system_resolve);

std::string tun_device_name();
bool is_private_lan_ipv4(const Ipv4& a);

// Words of s split at runs of ASCII white space.
std::vector<std::string> split_words(const std::string& s);

}  // namespace pelbux::session
