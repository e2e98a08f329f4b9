// Start-up trace: named moments of the start, kept in memory until the page's first paint, for
// the window bench to see where the time before it goes. Marking costs a clock read and a short
// lock; nothing is written anywhere unless the first-paint report names a file.
#pragma once
#include <string>
#include <string_view>

namespace pelbux::shell {

// Notes that start-up reached NAME now (wall clock, milliseconds). Any thread.
void startup_mark(std::string_view name);

// Writes the marks so far to FILE as lines "mark MS NAME" and sends every later mark there too.
void startup_trace_to(const std::string& file);

}  // namespace pelbux::shell
