// The TUN inbound: the device itself (created on /dev/net/tun with its name and MTU and set up),
// and the packet loop that answers ICMP echo and hands every TCP connection that enters the
// device to the router like any other inbound connection.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "core.hpp"

namespace pelbux::standin {

// Opens the device (persist: it outlives the process); sets the MTU and the link up. A failure is
// the bare errno text in Go's words ("no such device"), as the core's device code returns it.
Result<int, std::string> create_tun(const std::string& name, int mtu, bool persist);

// The device's first IPv4 address and prefix length, when it has one.
struct TunAddress {
    uint32_t addr = 0;  // host order
    int prefix = 32;
};
std::optional<TunAddress> tun_address(const std::string& name);

// Starts the packet loop on threads of its own (tun_nat.cpp).
Result<void, std::string> start_tun_inbound(Core& core, const Inbound& ib, int tun_fd);

}  // namespace pelbux::standin
