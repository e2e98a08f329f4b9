// Writing a file at a path chosen in the save dialog (the log export), as the window's user: a
// link planted at the name is never written through, and a FIFO or a device never blocks the
// export or gets the log.
#pragma once
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace pelbux::files {

// Creates or replaces path with data. The last component is opened once, with
// O_CREAT|O_NOFOLLOW|O_NONBLOCK (a link is refused, a FIFO never blocks), and must turn out a
// regular file before it is truncated and written. The error is the operating system's text.
Result<void, std::string> write_chosen_file(const std::string& path, std::string_view data);

}  // namespace pelbux::files
