// The probe primitives: the client of the core's local probe gate (an HTTP proxy on a Unix socket), the HTTP/1.0 probe
// with its reply checks, the header-line reader and the pipelined keep-alive GET. Each takes one
// absolute monotonic deadline as its whole budget and never throws: every outcome is a value.
#pragma once
#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/desktop_tun/ladder/probe_socket.hpp"
#include "common/result.hpp"

namespace pelbux::ladder {

// The 13 bytes by which the service's echo endpoint identifies its reply.
std::string_view echo_marker();

struct GatePassed {
    uint64_t bytes = 0;  // received until the reply check passed
};
struct GateFailed {
    ProbeFailure kind = ProbeFailure::Timeout;
    std::string text;
};
// The local gate itself failed; says nothing about the network.
struct GateDown {
    std::string text;
    // The gate's socket is not there at all (its directory was cleared under the running core):
    // no probe can reach the core again until it listens afresh.
    bool socket_gone = false;
};
using GateResult = std::variant<GatePassed, GateFailed, GateDown>;

// The account at the gate: user, password, and the gate's Unix socket.
struct GateAccount {
    std::string user;
    std::string password;
    std::string socket;
};

// A connection through the gate to a target, ready for the target's bytes; or why there is none:
// Failed when the gate could not reach the target, GateDown when the gate itself failed.
using GateOpened = std::variant<Socket, GateFailed, GateDown>;
// "CONNECT host:port" with the account as Basic proxy credentials over the gate's socket; the
// gate's answer head is bounded as a reply head is (kReplyHeadBytes, kReplyHeaderLines).
// A 2xx answer opens the connection; 407 (or 401) is GateDown "gate auth rejected"; 504 is Failed
// Timeout, 503 Failed Refused, any other status Failed Reset ("gate status=N"); a status line that
// is no HTTP status line, a head past its limits or a broken exchange is GateDown.
GateOpened gate_open(const GateAccount& account, std::string_view host, uint16_t port,
                     Deadline deadline);

// gate_open to host port 80, then echo_probe on the connection.
GateResult gate_connect(const GateAccount& account, std::string_view host, std::string_view path,
                        Deadline deadline);

// "GET path HTTP/1.0" over the connection, which it closes; never GateDown.
GateResult echo_probe(Socket conn, std::string_view host, std::string_view path,
                      Deadline deadline);

// The reply check over the first bytes of a reply (at most 512) and their count.
bool reply_ok(std::string_view kept, size_t count, bool marker_required);

// A reply's head (status line, header lines and their line ends) may take this many bytes and
// hold this many header lines; a hostile answer must not grow the reader without end.
inline constexpr size_t kReplyHeadBytes = 16384;
inline constexpr size_t kReplyHeaderLines = 100;
// The error texts of a head past either limit.
std::string head_too_long_text();
std::string too_many_headers_text();

// One header line without its line feed and trailing carriage returns, each byte taken as one
// character code 0-255 (UTF-8 in the text); or an error text. The socket is read in blocks, but
// no byte after the line feed is taken from it. With head_left, the bytes taken are counted off
// it, and a line that would need more than is left fails with head_too_long_text().
Result<std::string, std::string> read_header_line(int fd, Deadline deadline,
                                                  size_t* head_left = nullptr);

// The value of a "Content-Length:" header line; absent for another header, or for a value that
// is not all digits or does not fit 64 bits.
std::optional<uint64_t> content_length(std::string_view line);

struct KeepAliveResult {
    uint64_t bytes = 0;
    bool ended_early = false;
};
// Eight pipelined "GET / HTTP/1.1" requests in one write, then reads until 16384 bytes, the
// deadline or the end of the stream.
KeepAliveResult keep_alive_get(SSL* stream, std::string_view host, Deadline deadline);

}  // namespace pelbux::ladder
