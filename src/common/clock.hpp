// Injectable clocks: the wall clock for log stamps and file names, and a monotonic clock that
// counts suspend (CLOCK_BOOTTIME) for supervision, so a sleep of the machine is seen as time.
#pragma once
#include <cstdint>

namespace pelbux {

class Clock {
public:
    virtual ~Clock() = default;
    // Whole seconds since 1970-01-01 UTC; may be negative before 1970.
    virtual int64_t wall_seconds() const = 0;
    // Milliseconds of CLOCK_BOOTTIME.
    virtual int64_t boot_ms() const = 0;
};

// The process-wide clock. set_clock installs a replacement (tests, the driver's --clock) that
// must outlive every reader; nullptr restores the system clock.
const Clock& clock();
void set_clock(const Clock* replacement);

// A clock whose wall time is fixed and whose boot time is the real one.
class FixedWallClock final : public Clock {
public:
    explicit FixedWallClock(int64_t seconds) : seconds_(seconds) {}
    int64_t wall_seconds() const override { return seconds_; }
    int64_t boot_ms() const override;

private:
    int64_t seconds_;
};

}  // namespace pelbux
