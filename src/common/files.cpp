#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "common/text.hpp"

namespace pelbux::files {
namespace {

std::string os_error(const char* step, int err) {
    return std::string(step) + ": " + text::os_error_text(err);
}

// 0, or the number of the error that stopped the writing.
int write_all(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    uint64_t v = rng();
    for (int i = 0; i < 12; ++i) s += kHex[(v >> (i * 4)) & 0xF];
    return s;
}

// Everything left to read on fd; the error is the operating system's number.
Result<std::string, int> read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

std::string parent_of(const std::string& path) {
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    return path.substr(0, cut);
}

Result<void, std::string> write_atomic_owner_only(const std::string& path, std::string_view data) {
    return write_atomic_at(AT_FDCWD, path, data, 0600);
}

Result<void, std::string> write_atomic_owner_only_at(int dir_fd, const std::string& path,
                                                     std::string_view data) {
    return write_atomic_at(dir_fd, path, data, 0600);
}

Result<void, std::string> write_atomic(const std::string& path, std::string_view data, unsigned mode) {
    return write_atomic_at(AT_FDCWD, path, data, mode);
}

Result<void, std::string> write_atomic_at(int dir_fd, const std::string& path, std::string_view data,
                                          unsigned mode) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path + ".tmp-" + random_suffix();
        fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        if (fd < 0 && errno != EEXIST) return unexpected(os_error("open", errno));
    }
    if (fd < 0) return unexpected(os_error("open", EEXIST));
    auto fail = [&](const char* step, int err) -> Result<void, std::string> {
        ::close(fd);
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return unexpected(os_error(step, err));
    };
    // The umask may have narrowed the mode further; make sure it is exactly the one asked for.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("fchmod", errno);
    if (int err = write_all(fd, data); err != 0) return fail("write", err);
    if (::fsync(fd) != 0) return fail("fsync", errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return unexpected(os_error("close", err));
    }
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, path.c_str()) != 0) {
        int err = errno;
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return unexpected(os_error("rename", err));
    }
    return {};
}

Result<void, std::string> rewrite_in_place(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return unexpected(os_error("open", errno));
    Result<void, std::string> w;
    if (int err = write_all(fd, data); err != 0) {
        w = unexpected(os_error("write", err));
    } else if (::fsync(fd) != 0 && errno != EINVAL) {
        w = unexpected(os_error("fsync", errno));
    }
    ::close(fd);
    return w;
}

Result<std::string, int> read_whole(const std::string& path, bool follow_links) {
    return read_whole_at(AT_FDCWD, path, follow_links ? 0 : O_NOFOLLOW);
}

Result<std::string, int> read_whole_at(int dir_fd, const std::string& path, int open_flags) {
    int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | open_flags);
    if (fd < 0) return unexpected(errno);
    auto r = read_all(fd);
    ::close(fd);
    return r;
}

std::optional<std::string> read_file(const std::string& path) {
    auto r = read_whole(path);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

std::optional<std::string> read_file_at(int dir_fd, const std::string& path, int open_flags) {
    auto r = read_whole_at(dir_fd, path, open_flags);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

std::optional<std::string> read_owned_regular_file(const std::string& path) {
    auto r = read_untrusted(path);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

Result<std::string, UntrustedReadError> read_untrusted_at(int dir_fd, const std::string& path,
                                                          const std::vector<uid_t>& owners,
                                                          size_t limit) {
    auto refused = [](std::string why) {
        return unexpected(UntrustedReadError{false, std::move(why)});
    };
    // O_NONBLOCK: a FIFO planted at the path must not hang the open (nor the lock its caller
    // holds); O_NOFOLLOW: a link to /dev/zero or to another user's file is not read through.
    int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) return unexpected(UntrustedReadError{true, text::os_error_text(e)});
        return refused(e == ELOOP ? std::string("a symbolic link") : text::os_error_text(e));
    }
    struct stat st {};
    std::optional<std::string> bad;
    if (::fstat(fd, &st) != 0) {
        bad = os_error("fstat", errno);
    } else if (!S_ISREG(st.st_mode)) {
        bad = S_ISFIFO(st.st_mode)  ? "a FIFO, not a regular file"
              : S_ISCHR(st.st_mode) ? "a device, not a regular file"
                                    : "not a regular file";
    } else if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) {
        bad = "owned by uid " + std::to_string(st.st_uid);
    } else if (static_cast<unsigned long long>(st.st_size) > limit) {
        bad = "larger than " + std::to_string(limit) + " bytes";
    }
    if (bad) {
        ::close(fd);
        return refused(std::move(*bad));
    }
    // Read through the descriptor that was checked, never through the name again, and no more
    // than the limit even when the file grows while it is read.
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return refused(os_error("read", e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) {
            ::close(fd);
            return refused("larger than " + std::to_string(limit) + " bytes");
        }
    }
    ::close(fd);
    return out;
}

Result<std::string, UntrustedReadError> read_untrusted(const std::string& path, size_t limit) {
    return read_untrusted_at(AT_FDCWD, path, {::geteuid()}, limit);
}

Result<void, std::string> check_trusted_dir(const std::string& dir) {
    if (dir.empty() || dir[0] != '/') return unexpected(std::string("not an absolute path: ") + dir);
    const uid_t me = ::geteuid();
    auto check = [me](const std::string& component) -> Result<void, std::string> {
        struct stat st {};
        if (::lstat(component.c_str(), &st) != 0) return unexpected(os_error(component.c_str(), errno));
        if (!S_ISDIR(st.st_mode)) return unexpected(component + ": not a directory");
        if (st.st_uid != 0 && st.st_uid != me) return unexpected(component + ": foreign owner");
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            return unexpected(component + ": writable by others");
        return {};
    };
    if (auto root = check("/"); !root) return root;
    for (size_t pos = 2; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        if (dir[pos - 1] == '/') continue;  // "//" or a trailing slash
        if (auto c = check(dir.substr(0, pos)); !c) return c;
    }
    return {};
}

Result<void, std::string> make_dirs(const std::string& path, unsigned mode) {
    if (path.empty()) return unexpected(std::string("empty path"));
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0) {
            if (errno == EEXIST) continue;
            return unexpected(os_error("mkdir", errno));
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return unexpected(std::string("mkdir: not a directory"));
    }
    return {};
}

}  // namespace pelbux::files
