// The local port of the core's API inbound; the probe inbound listens ten ports above it.
#pragma once
#include <cstdint>
#include <functional>

namespace pelbux::session {

inline constexpr uint16_t kApiPortFirst = 15490;
inline constexpr uint16_t kApiPortLast = 15493;
inline constexpr uint16_t kProbePortOffset = 10;

// True when a TCP listener can be bound on some address that 127.0.0.1 with this port resolves
// to (the listener is closed again at once).
bool local_port_free(uint16_t port);

// The first candidate whose port and port + 10 are both free; the first candidate when none is,
// so that the core's own start reports the busy port.
uint16_t pick_api_port(const std::function<bool(uint16_t)>& is_free = local_port_free);

}  // namespace pelbux::session
