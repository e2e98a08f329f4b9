// The interface that carries the default route, as the direct outbound is bound to it.
#pragma once
#include <string>

namespace pelbux {

struct Uplink {
    std::string device;   // interface name as `ip` printed it
    std::string address;  // its dotted IPv4 address, without the prefix length

    bool operator==(const Uplink&) const = default;
};

}  // namespace pelbux
