// Socket helpers of the stand-in: dialling with the socket options of an outbound, exact reads
// and writes with deadlines, and the two-way copy between an inbound and an outbound connection.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "config.hpp"

namespace pelbux::standin {

struct DialError {
    std::string text;  // the dial error in the core's words, "dial tcp H:P: connect: connection refused"
};

struct DialOptions {
    SockOpt sockopt;
    std::string send_through;
    int timeout_ms = 8000;
};

// TCP connect to a literal IPv4 address.
Result<int, DialError> tcp_connect(const std::string& ip, uint16_t port, const DialOptions& opts);

// The core's text for a socket error: "connection refused", "i/o timeout", ...
std::string errno_text(int err);

bool write_all(int fd, const void* data, size_t size);
bool write_all(int fd, const std::string& data);
// Reads exactly size bytes before the deadline (0 = none); false on end, error or timeout.
bool read_exact(int fd, void* data, size_t size, int timeout_ms);
// Waits for fd to be readable; false on timeout.
bool wait_readable(int fd, int timeout_ms);

// Copies both ways until both directions have ended, passing on half-closes; closes both.
void relay(int a, int b);

// Closes with a TCP reset instead of an orderly end.
void close_with_reset(int fd);

// A local listener on address:port (0: any port). The error ends with the system's text,
// such as "bind: address already in use".
// With a device, the listener takes only connections that arrive through it (SO_BINDTODEVICE).
Result<int, std::string> tcp_listen(const std::string& address, uint16_t port, const std::string& device = {});
// A listening Unix stream socket at path, as the core makes one: the lock file path + ".lock"
// taken first (kept open for the process's life), then the socket, then its mode when given.
// The error reads as Go's ("listen unix PATH: bind: address already in use").
Result<int, std::string> unix_listen(const std::string& path, std::optional<uint32_t> mode);
// A connected Unix stream socket, or the error in Go's words.
Result<int, std::string> unix_connect(const std::string& path, int timeout_ms);
uint16_t local_port(int fd);

// Blocking IPv4 lookup through the system resolver (literals pass through).
std::optional<std::string> resolve_ipv4(const std::string& host);
// The same, telling a name that does not exist (no_answer false) from a resolver that did not
// answer (no_answer true).
std::optional<std::string> resolve_ipv4(const std::string& host, bool& no_answer);

}  // namespace pelbux::standin
