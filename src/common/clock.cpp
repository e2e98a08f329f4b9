#include "common/clock.hpp"

#include <time.h>

#include <atomic>

namespace pelbux {
namespace {

int64_t system_boot_ms() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class SystemClock final : public Clock {
public:
    int64_t wall_seconds() const override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        // Whole seconds, rounded toward minus infinity so that -0.5 s reads as -1.
        return static_cast<int64_t>(ts.tv_sec);
    }
    int64_t boot_ms() const override { return system_boot_ms(); }
};

std::atomic<const Clock*> g_clock{nullptr};

}  // namespace

const Clock& clock() {
    const Clock* c = g_clock.load(std::memory_order_acquire);
    // Leaked on purpose: readers on detached threads may outlive static destruction.
    static const Clock* const system = new SystemClock;
    return c ? *c : *system;
}

void set_clock(const Clock* replacement) { g_clock.store(replacement, std::memory_order_release); }

int64_t FixedWallClock::boot_ms() const { return system_boot_ms(); }

}  // namespace pelbux
