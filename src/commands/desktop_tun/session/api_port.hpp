// The local port of the core's API inbound; the probe inbound listens ten ports above it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

namespace pelbux::session {

inline constexpr uint16_t kApiPortFirst = 15490;
inline constexpr uint16_t kApiPortLast = 15493;
inline constexpr uint16_t kProbePortOffset = 10;
// Any local user may listen on loopback, so four fixed pairs are easy to hold against us. When
// all four are taken, a pair is drawn at random from this range: unprivileged, and below Linux's
// default ephemeral range (32768-60999), where outgoing connections take their source ports.
inline constexpr uint16_t kDrawnPortFirst = 20000;
inline constexpr uint16_t kDrawnPortLast = 32767 - kProbePortOffset;
// Draws before giving up; with a free machine the first one almost always succeeds.
inline constexpr int kPortDraws = 64;

// True when a TCP listener can be bound on some address that 127.0.0.1 with this port resolves
// to (the listener is closed again at once).
bool local_port_free(uint16_t port);

using PortFree = std::function<bool(uint16_t)>;
// Uniform random numbers; empty: the process's own generator.
using PortDraw = std::function<uint32_t()>;

struct ApiPortChoice {
    uint16_t port = kApiPortFirst;
    bool drawn = false;  // taken from the wide range, not from the fixed pairs
};

// The first fixed candidate whose port and port + 10 are both free. When none is: a pair drawn
// from the wide range whose two ports are free. When no draw finds one either, the first fixed
// candidate, so that the core's own start reports the busy port.
ApiPortChoice choose_api_port(const PortFree& is_free = local_port_free, const PortDraw& draw = {});
// A drawn pair other than `avoid` (the pair the core could not listen on), or nothing.
std::optional<uint16_t> draw_api_port(const PortFree& is_free, const PortDraw& draw,
                                      std::optional<uint16_t> avoid = std::nullopt);

}  // namespace pelbux::session
