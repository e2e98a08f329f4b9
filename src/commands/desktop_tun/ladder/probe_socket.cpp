/*
 * Opens, reads and writes the probes' sockets so that no operation outlives its time limit. A
 * connect runs on a non-blocking socket and waits in poll; once connected, the socket is made
 * blocking again, and the transfer loops bound each system call with a socket time-out recomputed
 * from the absolute deadline. Errors travel as errno values and are reduced to a probe failure
 * only by a separate mapping. Descriptors are held by an owning type, so the early returns close
 * them.
 */
#include "commands/desktop_tun/ladder/probe_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelbux::ladder {

const char* probe_failure_name(ProbeFailure f) {
    switch (f) {
        case ProbeFailure::Timeout: return "Timeout";
        case ProbeFailure::Reset: return "Reset";
        case ProbeFailure::Refused: return "Refused";
    }
    // Reached only for a value outside the enumeration; it gives the same answer as the fallback
    // of failure_of_errno.
    return "Timeout";
}

ProbeFailure failure_of_errno(int err) {
    if (err == ECONNREFUSED) return ProbeFailure::Refused;
    if (err == ECONNRESET || err == ECONNABORTED) return ProbeFailure::Reset;
    return ProbeFailure::Timeout;
}

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r: the text may or may not be in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Socket& Socket::operator=(Socket&& o) noexcept {
    // Without this check a self-move would close the descriptor and then keep its dead number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

milliseconds time_left(Deadline deadline) {
    const auto left = deadline - ProbeClock::now();
    // With 0.4 ms left the answer is 0; with 1.2 ms left it is rounded up to 2.
    if (left < milliseconds(1)) return milliseconds(0);
    // Rounded up, so a wait for the time left never ends before the deadline.
    return std::chrono::ceil<milliseconds>(left);
}

namespace {

void set_timeout(int fd, int option, milliseconds limit) {
    // A zero timeval would switch the time-out off and let the call block for ever, so the lowest
    // value is 1 ms.
    const int64_t ms = limit.count() < 1 ? 1 : limit.count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // The remainder goes in as microseconds: 1500 ms becomes 1 second and 500000 microseconds.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

void set_read_timeout(int fd, milliseconds limit) { set_timeout(fd, SO_RCVTIMEO, limit); }
void set_write_timeout(int fd, milliseconds limit) { set_timeout(fd, SO_SNDTIMEO, limit); }

namespace {

// Connects the non-blocking socket s to the address within limit; a Unix socket with a full
// backlog says EAGAIN and is tried again until the limit.
ConnectOutcome finish_connect(Socket s, const sockaddr* sa, socklen_t len, milliseconds limit) {
    ConnectOutcome out;
    const Deadline until = ProbeClock::now() + limit;
    for (;;) {
        if (::connect(s.get(), sa, len) == 0) break;
        // On EAGAIN the Unix connect has not begun, so there is nothing to wait for: the poll
        // serves as a pause of at most 10 ms before connect is called again.
        if (errno == EAGAIN && sa->sa_family == AF_UNIX) {
            const milliseconds left = time_left(until);
            if (left.count() <= 0) {
                out.error = ETIMEDOUT;
                return out;
            }
            pollfd p{s.get(), POLLOUT, 0};
            (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 10)));
            continue;
        }
        // EINPROGRESS means that the handshake is under way and is waited for below; any other
        // error is final.
        if (errno != EINPROGRESS) {
            out.error = errno;
            return out;
        }
        for (;;) {
            const milliseconds left = time_left(until);
            if (left.count() <= 0) {
                out.error = ETIMEDOUT;
                return out;
            }
            pollfd p{s.get(), POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            // A signal cut the wait short. The loop works out the time left afresh, so
            // interruptions do not extend the limit.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                out.error = errno;
                return out;
            }
            if (n == 0) continue;  // the loop's own check ends it
            break;
        }
        // POLLOUT only says that the attempt has ended; whether it succeeded must be read from
        // SO_ERROR.
        int err = 0;
        socklen_t elen = sizeof err;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
        if (err != 0) {
            out.error = err;
            return out;
        }
        break;
    }
    // Back to blocking mode, because the socket time-outs used by write_all and read_exact have no
    // effect on a non-blocking descriptor.
    const int flags = ::fcntl(s.get(), F_GETFL);
    ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
    out.socket = std::move(s);
    return out;
}

}  // namespace

ConnectOutcome connect_ipv4(uint32_t address, uint16_t port, milliseconds limit) {
    ConnectOutcome out;
    if (limit.count() < 1) {
        out.error = ETIMEDOUT;  // no time at all: never try, so the outcome does not depend on luck
        return out;
    }
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) {
        out.error = errno;
        return out;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port and address arrive in host byte order and are turned into network order here.
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return finish_connect(std::move(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa, limit);
}

ConnectOutcome connect_unix(const std::string& path, milliseconds limit) {
    ConnectOutcome out;
    if (limit.count() < 1) {
        out.error = ETIMEDOUT;
        return out;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must be shorter than the field, so that the zeroed structure leaves a terminating
    // zero after it.
    if (path.empty() || path.size() >= sizeof sa.sun_path) {
        out.error = path.empty() ? ENOENT : ENAMETOOLONG;
        return out;
    }
    std::memcpy(sa.sun_path, path.data(), path.size());
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) {
        out.error = errno;
        return out;
    }
    return finish_connect(std::move(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa, limit);
}

int write_all(int fd, const void* data, size_t size, Deadline deadline, milliseconds cap) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const milliseconds left = time_left(deadline);
        if (left.count() <= 0) return ETIMEDOUT;
        // The time-out is renewed before each send. With 5000 ms left and a cap of 2000, one
        // stalled send fails with EAGAIN after 2000 ms, while a spent deadline gives ETIMEDOUT;
        // failure_of_errno maps both to Timeout.
        set_write_timeout(fd, std::min(left, cap));
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EPIPE;
        // send may take only part of the data, so the loop goes on from the first unsent byte.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int read_exact(int fd, void* data, size_t size, Deadline deadline, milliseconds cap) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const milliseconds left = time_left(deadline);
        if (left.count() <= 0) return ETIMEDOUT;
        set_read_timeout(fd, std::min(left, cap));
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // The peer closed before size bytes came. Errno values are positive, so -1 cannot be
        // mistaken for one; the buffer may already be partly filled.
        if (n == 0) return -1;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace pelbux::ladder
