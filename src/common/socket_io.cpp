/*
 * Runs socket calls against an absolute deadline by pairing a poll with a call that does not
 * block. The write and read loops wait for readiness, try the transfer, and go back to waiting if
 * the readiness turned out to be stale. Whole-buffer calls build on this by advancing through the
 * buffer until it is done, and since the deadline is a point in time, retries share one time
 * budget. Connecting uses the same wait, then asks the socket how the attempt ended.
 */
#include "common/socket_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"

namespace pelbux::sockio {
namespace {

IoError system_error(int err) {
    return IoError{IoError::Kind::System, err};
}
constexpr IoError kTimeout{IoError::Kind::Timeout, ETIMEDOUT};

// Waits until fd is ready for events or the deadline passes.
Result<void, IoError> wait_ready(int fd, short events, Deadline deadline) {
    for (;;) {
        // Computed anew each turn, so a signal does not restart the full wait.
        int ms = poll_ms_left(deadline);
        if (ms == 0) return unexpected(kTimeout);
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return unexpected(system_error(errno));
        }
        // Zero from poll loops back, where the time left decides whether it is a timeout. A
        // positive result may also mean an error or hang-up on fd; the caller's next socket call
        // brings that out.
        if (rc > 0) return {};
    }
}

}  // namespace

std::string io_error_text(const IoError& e) {
    switch (e.kind) {
        case IoError::Kind::Timeout:
            return text::os_error_text(ETIMEDOUT);
        case IoError::Kind::EndOfStream:
            return "end of stream";
        case IoError::Kind::System:
            break;
    }
    return text::os_error_text(e.err);
}

int poll_ms_left(Deadline deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounded up: 0.3 ms left becomes 1, while truncating would give 0, which wait_ready reports
    // as a timeout.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (ms < 1) return 1;
    // Keeps the cast within int; wait_ready simply polls again if a longer deadline outlasts this.
    if (ms > 1'000'000'000) return 1'000'000'000;
    return static_cast<int>(ms);
}

Result<void, IoError> write_all(int fd, const void* data, size_t size, Deadline deadline) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
        // MSG_DONTWAIT matters on a blocking fd too: without it, a send larger than the free
        // buffer space could sleep past the deadline.
        ssize_t n = ::send(fd, p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return unexpected(system_error(errno));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

Result<void, IoError> write_all(int fd, const std::string& data, Deadline deadline) {
    return write_all(fd, data.data(), data.size(), deadline);
}

Result<size_t, IoError> read_some(int fd, void* buf, size_t size, Deadline deadline) {
    for (;;) {
        if (auto ready = wait_ready(fd, POLLIN, deadline); !ready)
            return unexpected(std::move(ready).error());
        ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return unexpected(system_error(errno));
        }
        // Zero also results from a size of 0, so callers must pass a non-empty buffer to read it
        // as end of stream; read_exact does.
        return static_cast<size_t>(n);
    }
}

Result<void, IoError> read_exact(int fd, void* buf, size_t size, Deadline deadline) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < size) {
        auto n = read_some(fd, p + done, size - done, deadline);
        if (!n) return unexpected(std::move(n).error());
        // Bytes already received stay in buf, but their count is not reported.
        if (*n == 0) return unexpected(IoError{IoError::Kind::EndOfStream, 0});
        done += *n;
    }
    return {};
}

Result<int, int> tcp_socket_ipv4() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(errno);
    return fd;
}

Result<void, int> set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return unexpected(errno);
    // Starts from the current flags so that the other status flags survive.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) != 0) return unexpected(errno);
    return {};
}

Result<void, IoError> connect_before(int fd, const sockaddr_in& addr, Deadline deadline) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {};
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for rather than started again.
    if (errno != EINPROGRESS && errno != EINTR) return unexpected(system_error(errno));
    if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says the attempt has ended; SO_ERROR says how, for instance with
    // ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return unexpected(system_error(err));
    return {};
}

FdGuard::~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
}

FdGuard& FdGuard::operator=(FdGuard&& o) noexcept {
    // Without this test, self-assignment would close the descriptor and then keep its stale
    // number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

}  // namespace pelbux::sockio
