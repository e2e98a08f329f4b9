// Where the core's two local inbounds listen: Unix sockets in a root-only directory under the run
// directory, so that no other user of the machine can steer the tunnel through the core's API or
// send traffic through a chosen rung, and the core holds no port on the network that another
// program could take first.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace pelbux::config {

inline constexpr std::string_view kCoreSocketDir = "core";
inline constexpr std::string_view kApiSocketName = "api.sock";
inline constexpr std::string_view kProbeSocketName = "probe.sock";
// The mode the core gives each socket (the ",0600" suffix of its listen address).
inline constexpr std::string_view kSocketModeSuffix = ",0600";

// The fixed destination the API inbound names (127.0.0.1 and this port). Nothing listens there:
// the core hands the inbound's connections to its API handler, which panics on its first call
// without a destination. It is no listener of ours.
inline constexpr int kApiForwardPort = 15490;

struct CoreSockets {
    std::string api;    // the API inbound; `api bo` dials it as unix://PATH
    std::string probe;  // the probe inbound (HTTP proxy with the per-rung accounts)
    bool operator==(const CoreSockets&) const = default;
};

// The directory holding both sockets, below run_dir.
std::string core_socket_dir(const std::string& run_dir);
// The two sockets in core_socket_dir(run_dir).
CoreSockets core_sockets(const std::string& run_dir);
// The sockets under the build's own run directory.
CoreSockets default_core_sockets();

}  // namespace pelbux::config
