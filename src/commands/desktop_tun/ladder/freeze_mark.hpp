// The foreign-leg freeze mark: the freeze watcher's latest changed outcome (freeze or not) and
// the uptime of that change, in two process-wide atomics that the supervisor reads without a
// lock. The time is written before the flag (release) and read after it (acquire), so a reader
// that sees a new flag also sees its time; both sides go through these two calls only.
#pragma once
#include <cstdint>

namespace pelbux::ladder {

struct FreezeMark {
    bool freeze = false;
    uint64_t time_ms = 0;  // uptime at the change; never 0 once written
};
void publish_freeze_mark(bool freeze, uint64_t time_ms);
FreezeMark read_freeze_mark();

}  // namespace pelbux::ladder
