#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace pelbux::files {
namespace {

std::string os_error(const char* step, int err) {
    return std::string(step) + ": " + std::strerror(err);
}

Result<void, std::string> write_all(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(os_error("write", errno));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    uint64_t v = rng();
    for (int i = 0; i < 12; ++i) s += kHex[(v >> (i * 4)) & 0xF];
    return s;
}

}  // namespace

Result<void, std::string> write_atomic_owner_only(const std::string& path, std::string_view data) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path + ".tmp-" + random_suffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return unexpected(os_error("open", errno));
    }
    if (fd < 0) return unexpected(os_error("open", EEXIST));
    auto fail = [&](const char* step, int err) -> Result<void, std::string> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return unexpected(os_error(step, err));
    };
    // The umask may have narrowed the mode further; make sure it is exactly 0600.
    if (::fchmod(fd, 0600) != 0) return fail("fchmod", errno);
    if (auto w = write_all(fd, data); !w) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return w;
    }
    if (::fsync(fd) != 0) return fail("fsync", errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return unexpected(os_error("close", err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return unexpected(os_error("rename", err));
    }
    return {};
}

Result<void, std::string> rewrite_in_place(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return unexpected(os_error("open", errno));
    auto w = write_all(fd, data);
    if (w && ::fsync(fd) != 0 && errno != EINVAL) w = unexpected(os_error("fsync", errno));
    ::close(fd);
    return w;
}

Result<void, std::string> write_plain(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return unexpected(std::string(std::strerror(errno)));
    auto w = write_all(fd, data);
    if (::close(fd) != 0 && w) return unexpected(std::string(std::strerror(errno)));
    if (!w) return unexpected(std::string(std::strerror(errno ? errno : EIO)));
    return {};
}

std::optional<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_owned_regular_file(const std::string& path) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return read_file(path);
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
        if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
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
