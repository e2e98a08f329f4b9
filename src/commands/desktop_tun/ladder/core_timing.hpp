#pragma once
// The windows that the diagnosis core and its assessment view must read alike, and the
// saturating sum both use for "instant plus duration".

#include <cstdint>
#include <limits>

namespace pelbux::ladder::core_timing {

inline constexpr uint64_t kSwitchWindowMs = 600000;
inline constexpr uint64_t kEpisodeGapMs = 120000;

inline uint64_t add_sat64(uint64_t a, uint64_t b) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    return a > kMax - b ? kMax : a + b;
}

}  // namespace pelbux::ladder::core_timing
