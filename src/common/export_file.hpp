// Writing a file at a path someone else chose, in a directory that may belong to another user
// (the log export into the desktop user's home while the client runs as root). Root must not be
// talked into writing through a planted link, a FIFO, a device or a hard link to one of its own
// files, and what it leaves behind must belong to the directory's owner.
#pragma once
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace pelbux::files {

// Creates or replaces path with data. The last component is opened once, with
// O_CREAT|O_NOFOLLOW|O_NONBLOCK (a link is refused, a FIFO never blocks), and must turn out a
// regular file before it is truncated and written. When the process is root and the directory
// belongs to another user, the opening and writing happen in a child that has dropped to that
// user's uid and gid (no supplementary groups), so the file is created as theirs and anything
// they could not write themselves is refused. The error is the operating system's text.
Result<void, std::string> write_as_dir_owner(const std::string& path, std::string_view data);

}  // namespace pelbux::files
