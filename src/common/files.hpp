// File helpers. Secrets and settings are written owner-only and atomically.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace pelbux::files {

// Writes data to path atomically: a fresh sibling created with O_CREAT|O_EXCL|O_NOFOLLOW and
// mode 0600, written, fsync'ed and renamed over path. On failure nothing at path changes and the
// error is the operating system's text (with the step that failed).
Result<void, std::string> write_atomic_owner_only(const std::string& path, std::string_view data);

// Rewrites an existing file in place (truncate and write through the same inode), for files that
// may be symlinks or bind mounts that a rename would break.
Result<void, std::string> rewrite_in_place(const std::string& path, std::string_view data);

// Creates or replaces path with data (ordinary permissions), as a user-chosen export target.
Result<void, std::string> write_plain(const std::string& path, std::string_view data);

std::optional<std::string> read_file(const std::string& path);
// Reads path only when it is a regular file owned by the effective user, without following a
// symbolic link at its end: for files in a directory that others may write to.
std::optional<std::string> read_owned_regular_file(const std::string& path);

// Checks that dir and each directory above it is a real directory (not a link), owned by root
// or the effective user, and writable by group or others only when sticky (like /tmp). The
// error names the component that failed.
Result<void, std::string> check_trusted_dir(const std::string& dir);

// mkdir -p with the given mode for directories that are created.
Result<void, std::string> make_dirs(const std::string& path, unsigned mode = 0700);

}  // namespace pelbux::files
