// Output of the stand-in: one line per event, each written with a single write so that lines of
// concurrent connections never interleave, in the timestamped form of the real core's log.
#pragma once
#include <string>
#include <string_view>

namespace pelbux::standin {

enum class Stream { Out, Err };

// Writes text plus a line feed as it is. A closed reader (EPIPE) ends the process by SIGPIPE,
// as a core writing to a closed pipe would end.
void write_line(std::string_view text, Stream stream = Stream::Out);

// "YYYY/MM/DD hh:mm:ss.uuuuuu [Level] text" on standard output.
void log_info(std::string_view text);
void log_warning(std::string_view text);
void log_error(std::string_view text);

// A short number that ties the lines of one connection together, like the real core's "[id]".
std::string new_session_id();

}  // namespace pelbux::standin
