/*
 * Makes TCP and Unix stream sockets and moves bytes over them. The dialling and listening
 * functions return an open descriptor that the caller then owns, or an error text made of the
 * address, the step that failed and the wording from errno_text. The byte functions work on
 * blocking descriptors: write_all and read_exact leave closing to the caller, while relay forwards
 * through write_all and has closed both of its descriptors by the time it returns. Nothing is
 * shared between calls here except what the kernel holds, such as the file lock taken by
 * unix_listen.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/text.hpp"

namespace pelbux::standin {
namespace {

// Stops at 0 because poll reads a negative timeout as no limit: 5 ms past the deadline must give
// 0, not -5.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// ETIMEDOUT, for one, reads "i/o timeout" here, not the C library's wording. Codes outside the
// list get the system's own text.
std::string errno_text(int err) {
    switch (err) {
        case ECONNREFUSED: return "connection refused";
        case ECONNRESET: return "connection reset by peer";
        case ETIMEDOUT: return "i/o timeout";
        case EHOSTUNREACH: return "no route to host";
        case ENETUNREACH: return "network is unreachable";
        case EADDRINUSE: return "address already in use";
        case EADDRNOTAVAIL: return "cannot assign requested address";
        case ENODEV: return "no such device";
        case EACCES: return "permission denied";
        case EPERM: return "operation not permitted";
        case ENOENT: return "no such file or directory";
        default: return text::os_error_text(err);
    }
}

Result<int, DialError> tcp_connect(const std::string& ip, uint16_t port, const DialOptions& opts) {
    std::string target = ip + ":" + std::to_string(port);
    // Takes err by value, so the errno read at the call survives the close. An fd of -1 means
    // there is nothing to close yet.
    auto fail = [&](const std::string& what, int err, int fd) -> Result<int, DialError> {
        if (fd >= 0) ::close(fd);
        return unexpected(DialError{"dial tcp " + target + ": " + what + (what.empty() ? "" : ": ") + errno_text(err)});
    };
    auto v4 = text::parse_ipv4(ip);
    // No lookup happens here; a name has to go through resolve_ipv4 first.
    if (!v4) return unexpected(DialError{"dial tcp " + target + ": address " + ip + ": not an IPv4 address"});
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", errno, -1);
    const SockOpt& so = opts.sockopt;
    // The mark and the device influence which route the connection takes, so they are set before
    // connect, and a refusal of either ends the dial.
    if (so.mark) {
        int mark = static_cast<int>(*so.mark);
        if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return fail("setsockopt SO_MARK", errno, fd);
    }
    if (!so.interface.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, so.interface.c_str(), static_cast<socklen_t>(so.interface.size())) != 0)
        return fail("setsockopt SO_BINDTODEVICE " + so.interface, errno, fd);
    int one = 1;
    // Keepalive is switched on when either time is given, since the two times have no effect
    // without it. The results of these tuning options are ignored, and values of 0 or less leave
    // the kernel's defaults.
    if (so.keep_alive_idle > 0 || so.keep_alive_interval > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        if (so.keep_alive_idle > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &so.keep_alive_idle, sizeof(int));
        if (so.keep_alive_interval > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &so.keep_alive_interval, sizeof(int));
    }
    if (so.user_timeout_ms > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &so.user_timeout_ms, sizeof(int));
    if (so.max_seg > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &so.max_seg, sizeof(int));
    if (!opts.send_through.empty()) {
        // The source port stays 0, so the kernel picks one. A source that does not parse never
        // reaches bind, so errno means nothing for it and EADDRNOTAVAIL is reported instead.
        auto src = text::parse_ipv4(opts.send_through);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        if (src) std::memcpy(&sa.sin_addr, src->data(), 4);
        if (!src || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            int err = src ? errno : EADDRNOTAVAIL;
            ::close(fd);
            // The form of the core's bind failures, which the client counts.
            return unexpected(DialError{"dial tcp " + opts.send_through + ":0->" + target + ": bind: " + errno_text(err)});
        }
    }
    // Non-blocking mode serves only to let poll bound the connect. The saved flags are put back
    // afterwards, because write_all and read_exact take EAGAIN for a failure.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    std::memcpy(&dst.sin_addr, v4->data(), 4);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        // EINPROGRESS is the normal answer while the handshake is under way.
        if (errno != EINPROGRESS) return fail("connect", errno, fd);
        pollfd p{fd, POLLOUT, 0};
        // A timeout of 0 or less becomes -1, which sets no limit of our own.
        int r = ::poll(&p, 1, opts.timeout_ms > 0 ? opts.timeout_ms : -1);
        if (r == 0) {
            ::close(fd);
            return unexpected(DialError{"dial tcp " + target + ": i/o timeout"});
        }
        // Waking up does not mean connected: a refused connect also ends the poll. SO_ERROR holds
        // the outcome, 0 for success.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return fail(err == ECONNRESET ? "read" : "connect", err, fd);
    }
    ::fcntl(fd, F_SETFL, flags);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// send may take only a part, so the loop goes on from there: if 4 of 10 bytes are accepted, the
// last 6 are sent next. After false, some bytes may already be out, so calling again with the same
// data could repeat them.
bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        // send refuses descriptors that are not sockets, such as pipes, hence the fallback to
        // write.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const std::string& data) { return write_all(fd, data.data(), data.size()); }

// A hang-up or a socket error also counts as readable; the read that follows then reports it.
bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// The deadline covers the whole read, not each piece: with 1000 ms and a first piece after 700,
// the rest has about 300. Bytes that arrived before a failure are already consumed from the
// stream.
bool read_exact(int fd, void* data, size_t size, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char* p = static_cast<char*>(data);
    while (size > 0) {
        if (timeout_ms > 0 && !wait_readable(fd, remaining_ms(deadline))) return false;
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void relay(int a, int b) {
    bool a_open = true, b_open = true;  // reading side still open
    char buf[16384];
    while (a_open || b_open) {
        // poll skips negative descriptors, so a direction that has ended cannot keep waking the
        // loop with its lasting hang-up.
        pollfd p[2] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = i == 0 ? a : b, to = i == 0 ? b : a;
            ssize_t n = ::read(from, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Past this line the direction is over, through end of input, a read error or a failed
            // write. After a failed write n is still positive, so that case is not taken for a
            // reset.
            if (n > 0 && write_all(to, buf, static_cast<size_t>(n))) continue;
            bool reset = n < 0 && errno == ECONNRESET;
            (i == 0 ? a_open : b_open) = false;
            if (reset) {
                // Pass a reset on as a reset, so the far side sees what the near side saw.
                close_with_reset(to);
                ::close(from);
                return;
            }
            ::shutdown(to, SHUT_WR);
        }
    }
    ::close(a);
    ::close(b);
}

void close_with_reset(int fd) {
    // Lingering with a time of 0 makes close drop unsent data and send RST instead of FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

Result<int, std::string> tcp_listen(const std::string& address, uint16_t port, const std::string& device) {
    std::string where = "listen tcp " + address + ":" + std::to_string(port);
    auto v4 = text::parse_ipv4(address);
    if (!v4) return unexpected(where + ": not an IPv4 address");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(where + ": socket: " + errno_text(errno));
    // SO_REUSEADDR has to be set before bind; it lets a restarted process take the port while old
    // connections are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!device.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) {
        // Saved first, because close may change errno.
        int err = errno;
        ::close(fd);
        return unexpected(where + ": bind to device " + device + ": " + errno_text(err));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, v4->data(), 4);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        ::close(fd);
        return unexpected(where + ": bind: " + errno_text(err));
    }
    if (::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        return unexpected(where + ": listen: " + errno_text(err));
    }
    return fd;
}

Result<int, std::string> unix_listen(const std::string& path, std::optional<uint32_t> mode) {
    const std::string where = "listen unix " + path;
    sockaddr_un sa{};
    // The path must leave room for the ending zero byte, which the zeroed struct supplies: with
    // Linux's 108-byte sun_path, 107 characters is the longest.
    if (path.size() >= sizeof sa.sun_path) return unexpected(where + ": bind: invalid argument");
    // The core's FileLocker: create (truncate) the lock file and hold an exclusive lock on it.
    const std::string lock = path + ".lock";
    int lfd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (lfd < 0) return unexpected("open " + lock + ": " + errno_text(errno));
    // Waits for as long as another process holds the lock, so this call can block without limit.
    if (::flock(lfd, LOCK_EX) != 0) {
        int err = errno;
        ::close(lfd);
        return unexpected("failed to lock file: " + lock + " > " + errno_text(err));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(where + ": socket: " + errno_text(errno));
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    // A file already at the path makes bind fail with EADDRINUSE, whether or not anything listens
    // on it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        ::close(fd);
        ::close(lfd);
        return unexpected(where + ": bind: " + errno_text(err));
    }
    if (::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        ::close(lfd);
        return unexpected(where + ": listen: " + errno_text(err));
    }
    // bind creates the socket file, so the mode can be set only after it. Without a mode, the
    // umask decides.
    if (mode && ::chmod(path.c_str(), static_cast<mode_t>(*mode)) != 0) {
        int err = errno;
        ::close(fd);
        ::close(lfd);
        return unexpected("failed to set permission for " + path + " > chmod " + path + ": " + errno_text(err));
    }
    return fd;  // the lock's descriptor stays open, as the core's FileLocker keeps it
}

Result<int, std::string> unix_connect(const std::string& path, int timeout_ms) {
    sockaddr_un sa{};
    if (path.empty() || path.size() >= sizeof sa.sun_path) return unexpected("dial unix " + path + ": invalid argument");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected("dial unix " + path + ": socket: " + errno_text(errno));
    // On Linux the send timeout also bounds a Unix connect, which waits while the listener's
    // backlog is full. 1500 ms becomes 1 s and 500000 µs, and 0 means no limit. The option stays
    // on the descriptor, so later sends are bounded too.
    struct timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        ::close(fd);
        return unexpected("dial unix " + path + ": connect: " + errno_text(err));
    }
    return fd;
}

// Tells which port the kernel chose after a bind to port 0. The address is read as sockaddr_in, so
// the socket must be IPv4.
uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

std::optional<std::string> resolve_ipv4(const std::string& host) {
    bool no_answer = false;
    return resolve_ipv4(host, no_answer);
}

std::optional<std::string> resolve_ipv4(const std::string& host, bool& no_answer) {
    no_answer = false;
    if (text::parse_ipv4(host)) return host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        // EAI_NONAME and EAI_NODATA are real answers, that the name or its IPv4 address does not
        // exist. Other codes, such as EAI_AGAIN, count as no answer.
        no_answer = rc != EAI_NONAME && rc != EAI_NODATA && rc != 0;
        return std::nullopt;
    }
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
    ::freeaddrinfo(res);
    return std::string(buf);
}

}  // namespace pelbux::standin
