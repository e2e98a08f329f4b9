/*
 * Creates, deletes and inspects files below one base directory by descending through open
 * directory descriptors instead of handing whole paths to the kernel. The public operations first
 * refuse an empty base and a name that is not a single component, then let walk open and check the
 * directories, act on the entry relative to the descriptor it returns, and close that descriptor.
 * Because the descriptor stays bound to the checked directory, renaming or replacing a parent
 * afterwards cannot redirect the operation.
 */
#include "common/home_files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "common/files.hpp"
#include "common/text.hpp"

namespace pelbux::files {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// O_NOFOLLOW guards only the last component of a path, so a name such as "a/b" would let a link at
// "a" be followed, and ".." would climb out of the checked tree.
bool plain_name(std::string_view n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

struct WalkError {
    std::string text;     // names the place and what is wrong with it
    bool absent = false;  // a directory on the way does not exist
};

// The open directory base/dirs..., each checked to be owner's.
Result<int, WalkError> walk(const std::string& base, const std::vector<std::string>& dirs,
                            uid_t owner, bool create) {
    // The start itself comes from the passwd entry or the process's own environment; below
    // it nothing is followed.
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string so_far = base;
    // Closes the directory reached so far and puts its path before the reason. Callers build the
    // text from errno in the argument, which is evaluated before this close can change errno.
    auto fail = [&](std::string why, bool absent = false) -> Result<int, WalkError> {
        if (fd >= 0) ::close(fd);
        return unexpected(WalkError{so_far + ": " + why, absent});
    };
    if (fd < 0) {
        int e = errno;
        return fail(text::os_error_text(e), e == ENOENT || e == ENOTDIR);
    }
    // Each round checks the directory in fd before opening the next one through it. For dirs {"a",
    // "b"} round 0 checks the base and opens a, round 1 checks a and opens b, round 2 checks b and
    // returns it. The caller then owns the descriptor and must close it.
    for (size_t i = 0;; ++i) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(text::os_error_text(errno));
        if (st.st_uid != owner) return fail("owned by uid " + std::to_string(st.st_uid));
        if (i == dirs.size()) return fd;
        if (!plain_name(dirs[i])) return fail("not a plain name: " + dirs[i]);
        so_far += "/" + dirs[i];
        int next = ::openat(fd, dirs[i].c_str(), kDirFlags);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means another process made the entry in the meantime. The second openat still
            // refuses a link there, and the next round checks the owner.
            if (::mkdirat(fd, dirs[i].c_str(), 0700) != 0 && errno != EEXIST)
                return fail("mkdir: " + text::os_error_text(errno));
            next = ::openat(fd, dirs[i].c_str(), kDirFlags);
        }
        if (next < 0) {
            int e = errno;
            // With O_NOFOLLOW and O_DIRECTORY together a link can show up as either error. Neither
            // counts as absent here, so remove_file reports it instead of succeeding.
            if (e == ELOOP || e == ENOTDIR) return fail("a symbolic link or not a directory");
            return fail(text::os_error_text(e), e == ENOENT);
        }
        ::close(fd);
        fd = next;
    }
}

}  // namespace

// The owner is fixed to the effective user at this moment, and nothing is created until the first
// write_file.
HomeFiles HomeFiles::of_self(std::string base) {
    return HomeFiles(std::move(base), ::geteuid(), true);
}

std::string HomeFiles::path_of(const std::vector<std::string>& dirs, std::string_view name) const {
    std::string p = base_;
    for (const auto& d : dirs) p += "/" + d;
    if (!name.empty()) p += "/" + std::string(name);
    return p;
}

Result<void, std::string> HomeFiles::write_file(const std::vector<std::string>& dirs,
                                                const std::string& name, std::string_view data,
                                                unsigned mode) const {
    if (base_.empty()) return unexpected(std::string("no home directory is known"));
    if (!plain_name(name)) return unexpected("not a plain name: " + name);
    if (create_base_) {
        // walk creates only the directories below the base, so a missing base has to be made
        // before it runs.
        if (auto d = make_dirs(base_, 0700); !d) return unexpected(base_ + ": " + d.error());
    }
    const std::string target = path_of(dirs, name);
    auto r = [&]() -> Result<std::string, std::string> {
        auto dir = walk(base_, dirs, owner_, true);
        if (!dir) return unexpected(std::move(dir).error().text);
        auto w = write_atomic_at(*dir, name, data, mode);
        ::close(*dir);
        if (!w) return unexpected(target + ": " + w.error());
        return std::string();
    }();
    if (!r) return unexpected(std::move(r).error());
    return {};
}

Result<void, std::string> HomeFiles::remove_file(const std::vector<std::string>& dirs,
                                                 const std::string& name) const {
    if (base_.empty()) return unexpected(std::string("no home directory is known"));
    if (!plain_name(name)) return unexpected("not a plain name: " + name);
    const std::string target = path_of(dirs, name);
    auto r = [&]() -> Result<std::string, std::string> {
        auto dir = walk(base_, dirs, owner_, false);
        if (!dir) {
            // Nothing on the way: nothing to remove.
            if (dir.error().absent) return std::string();
            return unexpected(std::move(dir).error().text);
        }
        // With flags 0 a directory is refused, and a symbolic link is itself removed while its
        // target stays.
        int rc = ::unlinkat(*dir, name.c_str(), 0);
        // Saved at once, since the close below may overwrite errno.
        int e = errno;
        ::close(*dir);
        if (rc != 0 && e != ENOENT) return unexpected(target + ": " + text::os_error_text(e));
        return std::string();
    }();
    if (!r) return unexpected(std::move(r).error());
    return {};
}

Result<bool, std::string> HomeFiles::is_regular_file(const std::vector<std::string>& dirs,
                                                     const std::string& name) const {
    if (base_.empty()) return unexpected(std::string("no home directory is known"));
    if (!plain_name(name)) return unexpected("not a plain name: " + name);
    // Only looking: no identity is needed, and nothing on the way is followed either.
    auto dir = walk(base_, dirs, owner_, false);
    if (!dir) {
        if (dir.error().absent) return false;
        return unexpected(std::move(dir).error().text);
    }
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link to a regular file would be reported as a regular file.
    int rc = ::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    int e = errno;
    ::close(*dir);
    if (rc != 0) {
        if (e == ENOENT) return false;
        return unexpected(path_of(dirs, name) + ": " + text::os_error_text(e));
    }
    return S_ISREG(st.st_mode);
}

}  // namespace pelbux::files
