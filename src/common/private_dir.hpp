// A directory that no one but root (the process's own user) can change, for the files the engine
// keeps as root: the core's configuration with its secrets, the saved resolver text that is later
// written back to /etc, the engine lock. The directory is opened once, checked, and every file in
// it is then reached through its descriptor, so neither a symlink nor a directory re-pointed
// after the check can send a write elsewhere.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace pelbux::files {

class PrivateDir {
  public:
    // Opens path (absolute), creating missing directories mode 0700. Every component is opened
    // with O_NOFOLLOW|O_DIRECTORY from "/": a symlink anywhere on the way is refused. Each
    // directory on the way must be owned by root or by the process's user and be writable by no
    // one else unless it is sticky (as /tmp is: there no one can move another's entry); the
    // directory itself must be the process's user's with no access for others and none for its
    // group but passing through (0710).
    // The error names the path and what is wrong with it.
    static Result<PrivateDir, std::string> open(const std::string& path);
    // The directory holding path and path's last component, each checked as above.
    static Result<std::pair<PrivateDir, std::string>, std::string> open_parent_of(
        const std::string& path);

    PrivateDir(PrivateDir&& other) noexcept;
    PrivateDir& operator=(PrivateDir&& other) noexcept;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir();

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    std::string path_of(std::string_view name) const;

    // A fresh 0600 file written, synced and renamed over name (write_atomic_owner_only_at).
    Result<void, std::string> write_file(std::string_view name, std::string_view data) const;
    // The file's content; nothing when it is absent, unreadable or a symlink.
    std::optional<std::string> read_file(std::string_view name) const;
    // Unlinks name; false when that failed (an absent file included).
    bool remove_file(std::string_view name) const;

  private:
    PrivateDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// Unlinks the file at path through its checked directory; false when the directory does not
// pass the checks or the unlink failed.
bool remove_private_file(const std::string& path);

}  // namespace pelbux::files
