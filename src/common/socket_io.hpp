// Blocking-style socket input and output against one absolute deadline, with poll on the time
// left: sends resume after partial writes and retry when interrupted (MSG_NOSIGNAL, so a peer
// that went away never raises SIGPIPE), reads fill their whole buffer.
#pragma once
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace pelbux::sockio {

using Deadline = std::chrono::steady_clock::time_point;

// Why an operation stopped: the deadline, the end of the stream (reads only), or an errno.
struct IoError {
    enum class Kind { Timeout, EndOfStream, System };
    Kind kind = Kind::System;
    int err = 0;  // the errno for System
    bool timed_out() const { return kind == Kind::Timeout; }
};

// "Connection timed out", "end of stream" or the system's text of the errno.
std::string io_error_text(const IoError& e);

// Milliseconds left before the deadline for poll: never below 1 while time is left, 0 after.
int poll_ms_left(Deadline deadline);

// fd may be blocking or not; either way nothing waits past the deadline.
Result<void, IoError> write_all(int fd, const void* data, size_t size, Deadline deadline);
Result<void, IoError> write_all(int fd, const std::string& data, Deadline deadline);
Result<void, IoError> read_exact(int fd, void* buf, size_t size, Deadline deadline);
// One read of at most size bytes once data (or the end) is there; 0 is the end of the stream.
Result<size_t, IoError> read_some(int fd, void* buf, size_t size, Deadline deadline);

// A non-blocking, close-on-exec IPv4 TCP socket; the error is the errno.
Result<int, int> tcp_socket_ipv4();
// Switches O_NONBLOCK on or off; the error is the errno.
Result<void, int> set_nonblocking(int fd, bool on);
// Connects a non-blocking socket to addr before the deadline.
Result<void, IoError> connect_before(int fd, const sockaddr_in& addr, Deadline deadline);

// Closes fd on scope exit unless released.
class FdGuard {
public:
    explicit FdGuard(int fd = -1) : fd_(fd) {}
    ~FdGuard();
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    FdGuard(FdGuard&& o) noexcept : fd_(o.release()) {}
    FdGuard& operator=(FdGuard&& o) noexcept;
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

}  // namespace pelbux::sockio
