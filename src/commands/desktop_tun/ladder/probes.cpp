/*
 * Checks whether a target answers, in plain HTTP through a local proxy on a Unix socket or over an
 * established TLS stream. The proxy path runs in a fixed order: connect, send CONNECT, read the
 * answer head line by line, then hand the same socket to the GET probe, which reads until its
 * reply check passes. The absolute deadline is passed down through the stages, so time spent in
 * one shortens the next. Trouble in the exchange with the proxy itself comes back as GateDown, a
 * target that cannot be reached as GateFailed.
 */
#include "commands/desktop_tun/ladder/probes.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/desktop_tun/ladder/probe_tls.hpp"
#include "common/text.hpp"
#include "pelbux/xray_settings.hpp"

namespace pelbux::ladder {
namespace {

constexpr milliseconds kGateConnectLimit{800};
constexpr milliseconds kGateIoLimit{2000};
constexpr milliseconds kEchoWriteLimit{2000};
constexpr milliseconds kEchoReadLimit{3000};
constexpr size_t kKeptReply = 512;
constexpr size_t kEnoughBytes = 64;
constexpr size_t kHeaderLineLimit = 511;
constexpr size_t kHeaderBlock = 2048;
constexpr uint64_t kKeepAliveEnough = 16384;

const char* const kBudgetSpent = "бюджет пробы исчерпан";

// The error text of a failed read or write of the gate's exchange.
std::string io_text(int err) {
    // A negative code stands for a closed connection and is no errno value, so it must not reach
    // errno_text.
    return err < 0 ? std::string("connection closed by the gate") : errno_text(err);
}

GateResult gate_failed(ProbeFailure kind, std::string text) {
    return GateFailed{kind, std::move(text)};
}

// The same failure as gate_failed builds, wrapped in the variant that gate_open returns.
GateOpened gate_failed_opened(ProbeFailure kind, std::string text) {
    return GateFailed{kind, std::move(text)};
}

// "HTTP/1.x NNN[ reason]": the status code, or nothing for another line.
std::optional<int> status_code(std::string_view line) {
    // Twelve bytes are "HTTP/1.", one digit, a space and three digits; checking the length first
    // keeps the fixed indexes below in range. "HTTP/1.1 200" and "HTTP/1.1 200 OK" both give 200.
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return std::nullopt;
    if (line[7] < '0' || line[7] > '9') return std::nullopt;
    int code = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        code = code * 10 + (line[i] - '0');
    }
    // Turns away codes such as 099, and a fourth digit as in "HTTP/1.1 2000", where index 12 is
    // not a space.
    if (code < 100 || (line.size() > 12 && line[12] != ' ')) return std::nullopt;
    return code;
}

// A host that goes into the request line as it is: no byte that could end or split it.
bool plain_host(std::string_view host) {
    if (host.empty()) return false;
    return std::none_of(host.begin(), host.end(), [](char c) {
        // Compared as unsigned: with a signed char, bytes from 0x80 up would be negative and fall
        // under the 0x20 test.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '/' || c == '@';
    });
}

std::string basic_credentials(const GateAccount& account) {
    const std::string plain = account.user + ":" + account.password;
    // Base64 takes 4 characters for every 3 input bytes begun, and EVP_EncodeBlock adds a
    // terminating NUL that its result does not count. Ten bytes need 4 * 4 + 1 = 17, and the
    // resize below leaves 16.
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int>(plain.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

std::string_view echo_marker() { return settings::kEchoMarker; }

GateOpened gate_open(const GateAccount& account, std::string_view host, uint16_t port,
                     Deadline deadline) {
    if (time_is_up(deadline)) return gate_failed_opened(ProbeFailure::Timeout, kBudgetSpent);
    // The host is copied verbatim into the CONNECT line and the Host header, so it is checked
    // before anything is sent.
    if (!plain_host(host)) return GateDown{"gate handshake: host unfit for a request line"};

    // With 500 ms left the connect gets 500, with 5 s left only 800, so a stuck gate cannot use up
    // a long budget.
    auto connected = connect_unix(account.socket, std::min(time_left(deadline), kGateConnectLimit));
    if (!connected.socket) {
        // Only a missing path sets socket_gone; any other connect error, such as a refusal, leaves
        // it false.
        return GateDown{"gate connect: " + errno_text(connected.error),
                        connected.error == ENOENT || connected.error == ENOTDIR};
    }
    const int fd = connected.socket.get();

    const std::string authority = std::string(host) + ":" + std::to_string(port);
    const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nProxy-Authorization: Basic " + basic_credentials(account) +
                                "\r\n\r\n";
    if (int err = write_all(fd, request.data(), request.size(), deadline, kGateIoLimit))
        return GateDown{"gate handshake: " + io_text(err)};

    // The whole answer head within the exchange's limit, and no byte past it taken: what follows
    // is the target's.
    const Deadline head_until = std::min(deadline, ProbeClock::now() + kGateIoLimit);
    // One allowance for the status line and all header lines together: each read_header_line call
    // subtracts what it took.
    size_t head_left = kReplyHeadBytes;
    auto status = read_header_line(fd, head_until, &head_left);
    if (!status) return GateDown{"gate reply: " + status.error()};
    const std::optional<int> code = status_code(*status);
    if (!code) {
        // At most 64 bytes of it, cut between characters (the line is UTF-8).
        size_t cut = std::min<size_t>(status->size(), 64);
        while (cut > 0 && cut < status->size() && ((*status)[cut] & 0xC0) == 0x80) --cut;
        return GateDown{"gate reply: not a status line: " +
                        text::escape_controls(status->substr(0, cut))};
    }
    // 407 is the proxy's word for a refused login; some proxies say 401.
    if (*code == 407 || *code == 401) return GateDown{"gate auth rejected"};
    // The gate did answer, so the failure is the target's. The rest of the head is left unread
    // because this connection is not handed on.
    if (*code < 200 || *code > 299) {
        const std::string text = "gate status=" + std::to_string(*code);
        if (*code == 504) return gate_failed_opened(ProbeFailure::Timeout, text);
        if (*code == 503) return gate_failed_opened(ProbeFailure::Refused, text);
        return gate_failed_opened(ProbeFailure::Reset, text);
    }
    // The head must be read through its blank line before the socket is returned, or the target's
    // reply would begin with leftover gate headers. The blank line is tested before the count, so
    // 100 headers and a blank line pass, while a 101st header fails.
    for (size_t lines = 0;; ++lines) {
        auto line = read_header_line(fd, head_until, &head_left);
        if (!line) return GateDown{"gate reply: " + line.error()};
        if (line->empty()) break;
        if (lines == kReplyHeaderLines) return GateDown{"gate reply: " + too_many_headers_text()};
    }
    return std::move(connected.socket);
}

GateResult gate_connect(const GateAccount& account, std::string_view host, std::string_view path,
                        Deadline deadline) {
    GateOpened opened = gate_open(account, host, 80, deadline);
    // GateOpened and GateResult are different variants, so each failure is moved across
    // separately; what remains after both tests is the Socket.
    if (auto* failed = std::get_if<GateFailed>(&opened)) return std::move(*failed);
    if (auto* down = std::get_if<GateDown>(&opened)) return std::move(*down);
    return echo_probe(std::move(std::get<Socket>(opened)), host, path, deadline);
}

GateResult echo_probe(Socket conn, std::string_view host, std::string_view path,
                      Deadline deadline) {
    const milliseconds left = time_left(deadline);
    if (left.count() <= 0) return gate_failed(ProbeFailure::Timeout, kBudgetSpent);
    // An exact match: "/api/echo?x=1" would be judged by the general rule without the marker.
    const bool marker_required = path == "/api/echo";
    const int fd = conn.get();

    std::string request = "GET ";
    request += path;
    request += " HTTP/1.0\r\nHost: ";
    request += host;
    request += "\r\nConnection: close\r\n\r\n";
    if (int err = write_all(fd, request.data(), request.size(), deadline, kEchoWriteLimit))
        return gate_failed(failure_of_errno(err), "write: " + errno_text(err));

    // kept holds at most the first 512 bytes for the reply check, while total counts everything: a
    // first read of 1024 bytes gives 512 and 1024. A marker beyond byte 512 is therefore not
    // found.
    std::string kept;
    uint64_t total = 0;
    char buf[1024];
    for (;;) {
        const milliseconds now_left = time_left(deadline);
        if (now_left.count() <= 0) break;
        // The cap starts anew with each read, so a peer silent for 3 s ends the loop even when the
        // deadline is further off.
        set_read_timeout(fd, std::min(now_left, kEchoReadLimit));
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            // Only an error before the first byte is reported by its errno. Later ones end the
            // loop, and the failure below tells how many bytes came, as Reset if the marker was
            // required and Timeout otherwise.
            if (total == 0) return gate_failed(failure_of_errno(err), "read: " + errno_text(err));
            break;
        }
        if (kept.size() < kKeptReply)
            kept.append(buf, std::min(static_cast<size_t>(n), kKeptReply - kept.size()));
        total += static_cast<uint64_t>(n);
        if (reply_ok(kept, kept.size(), marker_required)) return GatePassed{total};
    }
    if (reply_ok(kept, kept.size(), marker_required)) return GatePassed{total};
    if (marker_required) {
        return gate_failed(ProbeFailure::Reset,
                           "ответ на " + std::to_string(total) + " байт без опознавательного " +
                               std::string(echo_marker()) + " — отвечал не наш сервер");
    }
    return gate_failed(ProbeFailure::Timeout, "получено " + std::to_string(total) +
                                                  " байт при пороге " +
                                                  std::to_string(kEnoughBytes));
}

bool reply_ok(std::string_view kept, size_t count, bool marker_required) {
    if (marker_required) return kept.find(echo_marker()) != std::string_view::npos;
    // Any 64 bytes pass; a shorter reply passes only if it begins with "HTTP/".
    return count >= kEnoughBytes || (count >= 5 && kept.starts_with("HTTP/"));
}

Result<std::string, std::string> read_header_line(int fd, Deadline deadline, size_t* head_left) {
    const std::string spent = "бюджет исчерпан на заголовках";
    const milliseconds left = time_left(deadline);
    if (left.count() <= 0) return unexpected(spent);
    set_read_timeout(fd, left);
    std::string line;
    // A block is looked at first and only the bytes up to the line feed are taken, so what
    // follows the line (the next line, the body) stays on the socket for the next reader.
    char block[kHeaderBlock];
    for (;;) {
        if (time_is_up(deadline)) return unexpected(spent);
        size_t want = sizeof block;
        if (head_left) {
            // Reached only while more bytes are needed, so a line whose line feed is the last
            // allowed byte still succeeds and the next call fails.
            if (*head_left == 0) return unexpected(head_too_long_text());
            want = std::min(want, *head_left);
        }
        const ssize_t seen = ::recv(fd, block, want, MSG_PEEK);
        if (seen < 0) {
            if (errno == EINTR) continue;
            return unexpected("чтение заголовков: " + errno_text(errno));
        }
        if (seen == 0) return unexpected(std::string("соединение закрыто на заголовках"));
        const auto* lf = static_cast<const char*>(std::memchr(block, '\n', static_cast<size_t>(seen)));
        // For "Host: a\r\nBody" the line feed is at index 8, so 9 bytes are taken and "Body" stays
        // queued.
        const size_t take = lf ? static_cast<size_t>(lf - block) + 1 : static_cast<size_t>(seen);
        ssize_t got;
        // This may return fewer bytes than were peeked, so the code below goes by got, and a line
        // feed not yet taken is found on the next round.
        do {
            got = ::recv(fd, block, take, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return unexpected("чтение заголовков: " + errno_text(errno));
        if (got == 0) return unexpected(std::string("соединение закрыто на заголовках"));
        if (head_left) *head_left -= static_cast<size_t>(got);
        for (ssize_t i = 0; i < got; ++i) {
            const auto c = static_cast<unsigned char>(block[i]);
            if (c == '\n') {
                while (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            // The text can end at 512 bytes, or 513 when the last character takes two. Dropped
            // bytes still count against head_left.
            if (line.size() > kHeaderLineLimit) continue;  // the rest of an overlong line is dropped
            if (c < 0x80) {
                line += static_cast<char>(c);
            } else {
                // Byte 0xE9 becomes 0xC3 0xA9, so the text is valid UTF-8 whatever the peer sends.
                line += static_cast<char>(0xC0 | (c >> 6));
                line += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    }
}

std::string head_too_long_text() {
    return "заголовки ответа длиннее " + std::to_string(kReplyHeadBytes) + " Б";
}

std::string too_many_headers_text() {
    return "в ответе больше " + std::to_string(kReplyHeaderLines) + " строк заголовков";
}

std::optional<uint64_t> content_length(std::string_view line) {
    constexpr std::string_view name = "content-length:";
    if (line.size() < name.size()) return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        // Header names are case-insensitive, so ASCII capitals are lowered before comparing. The
        // colon is part of the name, and a space before it means no match.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return std::nullopt;
    }
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Without this, a bare "Content-Length:" would skip the loop and count as 0.
    if (value.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so n never wraps: 18446744073709551615 is accepted, and the
        // same number ending in 6 gives nothing.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

KeepAliveResult keep_alive_get(SSL* stream, std::string_view host, Deadline deadline) {
    const int fd = SSL_get_fd(stream);
    std::string one = "GET / HTTP/1.1\r\nHost: ";
    one += host;
    one += "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n";
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += one;

    // A failed write, a passed deadline included, counts as an early end with no bytes.
    if (!tls_write_all(stream, eight, deadline)) return {0, true};

    uint64_t total = 0;
    char buf[8192];
    for (;;) {
        const milliseconds left = time_left(deadline);
        if (left.count() <= 0) return {total, false};
        set_read_timeout(fd, left);
        // Leftovers of earlier calls in the thread's error queue or errno could otherwise be taken
        // for the outcome of this read.
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(stream, buf, sizeof buf);
        if (n > 0) {
            total += static_cast<uint64_t>(n);
            // One read adds up to 8192 bytes, so the result can pass the threshold: from 16383 it
            // may reach 24575.
            if (total >= kKeepAliveEnough) return {total, false};
            continue;
        }
        switch (classify_tls_result(stream, n)) {
            case TlsStep::WouldBlock: return {total, false};
            case TlsStep::Done: continue;
            // An orderly close counts as an early end just as a reset does; only running out of
            // time does not.
            default: return {total, true};
        }
    }
}

}  // namespace pelbux::ladder
