// How often WebKit's memory allocator (libpas, inside JavaScriptCore) wakes to return freed
// pages. By default its scavenger thread runs every 100 ms for ten seconds after any allocation;
// a page that changes one line a second (the connected screen's clock) keeps it awake for good,
// about a fifth of what the shown window costs at rest. WebKit offers no setting for it: the
// period is a variable the library exports, taken here only when it is there with the type and
// a value it has always had.
#pragma once

namespace pelbux::shell::gtk {

// The period the window and its web process give the scavenger: freed pages go back to the
// system up to five seconds later, at a fiftieth of the wakes. Each pass costs a few tenths of
// a millisecond in its own thread and more in the others: it stops their local allocators, which
// start again at their next allocation, and returns pages that the next frame faults in again.
inline constexpr double kScavengerPeriodMs = 5000.0;

// Sets the scavenger's period to `period_ms` in this process when the library that holds the
// allocator is loaded, exports the period as an 8-byte object and holds a plausible value below
// `period_ms`; otherwise changes nothing. Returns whether it set it.
bool pace_allocator_scavenger(double period_ms = kScavengerPeriodMs);

}  // namespace pelbux::shell::gtk
