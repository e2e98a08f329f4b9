/*
 * Walks an absolute path from "/" one directory at a time and ends with a handle on the last one,
 * through which files are written, read and removed by name. Each directory is checked while held
 * open, before the next name is looked up in it; the last one has to meet a stricter rule than
 * those on the way. The handle owns its descriptor: a move hands it over and the destructor closes
 * it. Opening and writing report failures as text, reading and removing as an empty result or
 * false.
 */
#include "common/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"

namespace pelbux::files {
namespace {

std::string failure(const std::string& path, const std::string& what) {
    return path + ": " + what;
}

std::string os_failure(const std::string& path, const char* step, int err) {
    return failure(path, std::string(step) + ": " + text::os_error_text(err));
}

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// A directory on the way: nobody but root or this user may rename or replace what it holds.
std::optional<std::string> unsafe_on_the_way(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "owned by uid " + std::to_string(st.st_uid);
    // The sticky bit excuses shared write access: 1777 passes, while 0775 is refused for its group
    // write bit (0775 & 022 = 020).
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "writable by others (mode " + mode_text(st.st_mode) + ")";
    return std::nullopt;
}

// The directory itself: the process's user's alone. Its group may pass through it (0710: the
// proxy core's group, to the one file given to it) but neither list nor change it.
std::optional<std::string> unsafe_itself(const struct stat& st) {
    // Stricter than on the way: a directory of root's is refused too, unless the process itself
    // runs as root.
    if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
    // 067 covers group read and write and all access for others: 0710 & 067 is 0 and passes, 0750
    // leaves 040 and is refused.
    if ((st.st_mode & 067) != 0) return "open to others (mode " + mode_text(st.st_mode) + ")";
    return std::nullopt;
}

// Expects a leading slash, which it skips. Empty pieces are dropped, so "/a//b/" gives a and b,
// and "/" gives none.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

Result<PrivateDir, std::string> PrivateDir::open(const std::string& path) {
    if (path.empty() || path[0] != '/') return unexpected(failure(path, "not an absolute path"));
    const auto parts = components(path);
    for (const auto& p : parts) {
        if (p == "." || p == "..") return unexpected(failure(path, "not a plain path"));
    }
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open("/", kDirFlags);
    if (fd < 0) return unexpected(os_failure("/", "open", errno));
    std::string so_far;
    // One round more than there are parts, since each round checks the directory held and then
    // opens the next. For "/a/b": check "/", open a; check a, open b; check b as the last and
    // stop.
    for (size_t i = 0; i <= parts.size(); ++i) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // Saved first, as close may overwrite errno.
            int e = errno;
            ::close(fd);
            return unexpected(os_failure(so_far.empty() ? "/" : so_far, "fstat", e));
        }
        const bool last = i == parts.size();
        if (auto bad = last ? unsafe_itself(st) : unsafe_on_the_way(st)) {
            ::close(fd);
            return unexpected(failure(so_far.empty() ? "/" : so_far, *bad));
        }
        if (last) break;
        // Extended before the open, so that an error names the component that failed and not its
        // parent.
        so_far += "/" + parts[i];
        int next = ::openat(fd, parts[i].c_str(), kDirFlags);
        if (next < 0 && errno == ENOENT) {
            // EEXIST means someone else made it since the failed open; it is opened below and
            // checked in the next round like any other.
            if (::mkdirat(fd, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
                int e = errno;
                ::close(fd);
                return unexpected(os_failure(so_far, "mkdir", e));
            }
            next = ::openat(fd, parts[i].c_str(), kDirFlags);
        }
        if (next < 0) {
            int e = errno;
            ::close(fd);
            // O_NOFOLLOW on a symlink and O_DIRECTORY on a file both end here.
            return unexpected(e == ELOOP || e == ENOTDIR
                                  ? failure(so_far, "not a directory (a symlink or a file)")
                                  : os_failure(so_far, "open", e));
        }
        ::close(fd);
        fd = next;
    }
    return PrivateDir(fd, so_far.empty() ? "/" : so_far);
}

Result<std::pair<PrivateDir, std::string>, std::string> PrivateDir::open_parent_of(
    const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size())
        return unexpected(failure(path, "not a file path"));
    // For "/x" the part before the slash is empty, which open would refuse, so the root is named
    // outright.
    auto dir = open(slash == 0 ? std::string("/") : path.substr(0, slash));
    if (!dir) return unexpected(std::move(dir).error());
    return std::make_pair(std::move(dir).value(), path.substr(slash + 1));
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
    // Leaves one owner, so the descriptor is not closed twice.
    other.fd_ = -1;
}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

PrivateDir::~PrivateDir() {
    if (fd_ >= 0) ::close(fd_);
}

std::string PrivateDir::path_of(std::string_view name) const {
    return path_ == "/" ? "/" + std::string(name) : path_ + "/" + std::string(name);
}

Result<void, std::string> PrivateDir::write_file(std::string_view name,
                                                 std::string_view data) const {
    return write_atomic_owner_only_at(fd_, std::string(name), data);
}

std::optional<std::string> PrivateDir::read_file(std::string_view name) const {
    // Only root writes here, so nothing but our own plain files can be found; O_NOFOLLOW still
    // keeps a link from being read through.
    return read_file_at(fd_, std::string(name), O_NOFOLLOW);
}

bool PrivateDir::remove_file(std::string_view name) const {
    // Copied because a string_view need not end in a null byte. With flags 0 a directory is not
    // removed, and a symlink is removed itself, not its target.
    return ::unlinkat(fd_, std::string(name).c_str(), 0) == 0;
}

bool remove_private_file(const std::string& path) {
    // Opening creates missing directories, so even a removal that returns false may leave new
    // empty ones behind.
    auto opened = PrivateDir::open_parent_of(path);
    return opened && opened->first.remove_file(opened->second);
}

}  // namespace pelbux::files
