// File helpers. Secrets and settings are written owner-only and atomically, as the process's
// own user: the window writes as the desktop user, the engine only into root's directories.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace pelbux::files {

// Writes data to path atomically: a fresh sibling created with O_CREAT|O_EXCL|O_NOFOLLOW and
// mode 0600, written, fsync'ed and renamed over path. On failure nothing at path changes and the
// error is the operating system's text (with the step that failed).
Result<void, std::string> write_atomic_owner_only(const std::string& path, std::string_view data);
// The same with path taken relative to the open directory dir_fd (openat, renameat, unlinkat).
Result<void, std::string> write_atomic_owner_only_at(int dir_fd, const std::string& path,
                                                     std::string_view data);
// The same with another mode (for files that are not secrets, such as desktop entries).
Result<void, std::string> write_atomic(const std::string& path, std::string_view data, unsigned mode);
// Both: another mode, relative to dir_fd (AT_FDCWD for a plain path). Nothing is handed over to
// another user for a path relative to an open directory.
Result<void, std::string> write_atomic_at(int dir_fd, const std::string& path, std::string_view data,
                                          unsigned mode);

// Rewrites an existing file in place (truncate and write through the same inode), for files that
// may be symlinks or bind mounts that a rename would break.
Result<void, std::string> rewrite_in_place(const std::string& path, std::string_view data);

// The whole content of a file; the error is the number of the operating system's error.
// follow_links false refuses a symbolic link as the last component (ELOOP).
Result<std::string, int> read_whole(const std::string& path, bool follow_links = true);
// The same relative to the open directory dir_fd with extra open flags (O_NOFOLLOW).
Result<std::string, int> read_whole_at(int dir_fd, const std::string& path, int open_flags);
// read_whole without the reason.
std::optional<std::string> read_file(const std::string& path);
// The same with path relative to the open directory dir_fd and extra open flags (O_NOFOLLOW).
std::optional<std::string> read_file_at(int dir_fd, const std::string& path, int open_flags);
// Reads path only when it is a regular file owned by the effective user, without following a
// symbolic link at its end: for files in a directory that others may write to.
std::optional<std::string> read_owned_regular_file(const std::string& path);

// The most read_untrusted takes: our own files there are a few hundred bytes.
inline constexpr size_t kUntrustedReadLimit = 64 * 1024;

// Why read_untrusted gave no content. absent: there is no such file (ENOENT), which is no fault;
// every other refusal names what was found.
struct UntrustedReadError {
    bool absent = false;
    std::string reason;
};

// The one reader for a file that another user may have put or replaced: opened with
// O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC (a link is refused, a FIFO never blocks the open), checked
// with fstat on that descriptor to be a regular file owned by one of owners, at most limit
// bytes, and read through the same descriptor. path is relative to dir_fd (AT_FDCWD for a plain
// path); only its last component is kept from being a link.
Result<std::string, UntrustedReadError> read_untrusted_at(int dir_fd, const std::string& path,
                                                          const std::vector<uid_t>& owners,
                                                          size_t limit = kUntrustedReadLimit);
// The same for a plain path, with the effective user as the only owner.
Result<std::string, UntrustedReadError> read_untrusted(const std::string& path,
                                                       size_t limit = kUntrustedReadLimit);

// Checks that dir and each directory above it is a real directory (not a link), owned by root
// or the effective user, and writable by group or others only when sticky (like /tmp). The
// error names the component that failed.
Result<void, std::string> check_trusted_dir(const std::string& dir);

// mkdir -p with the given mode for directories that are created.
Result<void, std::string> make_dirs(const std::string& path, unsigned mode = 0700);

// The directory part of path ("." without a slash, "/" for an entry of the root).
std::string parent_of(const std::string& path);

}  // namespace pelbux::files
