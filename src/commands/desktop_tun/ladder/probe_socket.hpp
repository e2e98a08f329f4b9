// Blocking TCP and Unix sockets for the probes: an owning descriptor, time-outs taken from an absolute
// deadline, a connect with a time limit, and the mapping of a socket error to a probe failure.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace pelbux::ladder {

using ProbeClock = std::chrono::steady_clock;
using Deadline = ProbeClock::time_point;
using std::chrono::milliseconds;

// Why a probe failed; the name is its text form in log lines.
enum class ProbeFailure : uint8_t { Timeout = 0, Reset = 1, Refused = 2 };
const char* probe_failure_name(ProbeFailure f);

// Refused for a refused connection; Reset for a reset or aborted one; Timeout for everything
// else, time-outs included.
ProbeFailure failure_of_errno(int err);
// The system's text for an error number.
std::string errno_text(int err);

// An owned socket descriptor, closed on destruction.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(o.release()) {}
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The time left until the deadline, in whole milliseconds; below one millisecond counts as
// none (a zero socket time-out would mean "block for ever").
milliseconds time_left(Deadline deadline);
inline bool time_is_up(Deadline deadline) { return time_left(deadline).count() <= 0; }

// Sets SO_RCVTIMEO and/or SO_SNDTIMEO; a limit below one millisecond is raised to one.
void set_read_timeout(int fd, milliseconds limit);
void set_write_timeout(int fd, milliseconds limit);
inline void set_timeouts(int fd, milliseconds limit) {
    set_read_timeout(fd, limit);
    set_write_timeout(fd, limit);
}

// A blocking TCP socket connected to the IPv4 address (host byte order) within the limit, or
// the error number (ETIMEDOUT when the limit passed).
struct ConnectOutcome {
    Socket socket;
    int error = 0;
};
ConnectOutcome connect_ipv4(uint32_t address, uint16_t port, milliseconds limit);
// The same to a Unix stream socket at path; ENAMETOOLONG for a path that does not fit.
ConnectOutcome connect_unix(const std::string& path, milliseconds limit);

// Writes all bytes (no SIGPIPE); 0 or the error number. Before each system call the write
// time-out is set to min(cap, time left); with no time left the answer is ETIMEDOUT.
int write_all(int fd, const void* data, size_t size, Deadline deadline, milliseconds cap);
// Reads exactly size bytes the same way; 0, the error number, or -1 when the stream ended first.
int read_exact(int fd, void* data, size_t size, Deadline deadline, milliseconds cap);

}  // namespace pelbux::ladder
