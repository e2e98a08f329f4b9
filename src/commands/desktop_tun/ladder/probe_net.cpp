/*
 * Runs the blocking network checks behind the probe runner and turns their outcomes into values or
 * log lines. The direct checks look up a name, connect, move the socket into a TLS connection
 * where one is needed, and exchange a request; the gate checks hand the host name to gate_connect
 * or gate_open instead. Both kinds of volume attempt meet in volume_exchange, which fills a
 * VolumeReply just far enough for judge_volume_attempt. In the volume and video checks one
 * deadline is fixed from the budget and passed down, and steps with a cap of their own take the
 * smaller of the cap and the time left.
 */
#include "commands/desktop_tun/ladder/probe_net.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "commands/desktop_tun/ladder/probe_tls.hpp"
#include "commands/phone_proxy/socks5_phone.hpp"
#include "pelbux/engine_settings.hpp"
#include "pelbux/settings.hpp"

namespace pelbux::ladder {
namespace {

using std::chrono::duration_cast;

constexpr milliseconds kVolumeConnectCap{4000};
constexpr size_t kVolumeChunk = 8192;
constexpr milliseconds kVideoConnectCap{2000};
constexpr milliseconds kVideoWriteLimit{3000};
constexpr milliseconds kVideoHandshake{3000};
constexpr milliseconds kVideoReadCap{3000};
constexpr size_t kVideoChunk = 2048;
constexpr milliseconds kExitConnect{1500};
constexpr milliseconds kExitSocketLimit{2500};
constexpr milliseconds kExitGet{4000};
constexpr uint64_t kExitEnough = 16384;

uint64_t ms_since(ProbeClock::time_point start) {
    const auto d = duration_cast<milliseconds>(ProbeClock::now() - start).count();
    return d < 0 ? 0 : static_cast<uint64_t>(d);
}

Deadline deadline_in(milliseconds budget) { return ProbeClock::now() + budget; }

std::string request_text(std::string_view path, std::string_view host) {
    std::string r = "GET ";
    r += path;
    r += " HTTP/1.1\r\nHost: ";
    r += host;
    // The range is inclusive, so 0-49151 asks for exactly kVolumeBytes. A 206 reply declaring
    // 49152 then passes the short-length check; a range one byte smaller would make such replies
    // fail it.
    r += "\r\nRange: bytes=0-";
    r += std::to_string(kVolumeBytes - 1);
    r += "\r\nAccept: */*\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n";
    return r;
}

struct VideoFailure {
    ProbeFailure kind = ProbeFailure::Timeout;
    std::string text;
};

// The text of a failed TLS step; OpenSSL's own queue is gone by the time the step is known.
std::string tls_step_text(TlsStep step) {
    switch (step) {
        case TlsStep::Reset: return "tls: " + errno_text(ECONNRESET);
        case TlsStep::Failed: return "tls: рукопожатие отвергнуто";
        default: return "tls: рукопожатие не удалось";
    }
}

// One probe host of the video path: the handshake decides, the reply is only counted.
Result<uint64_t, VideoFailure> video_host(const std::string& host, Deadline deadline,
                                          uint16_t port, const config::Resolver& resolver) {
    if (time_is_up(deadline)) return unexpected(VideoFailure{ProbeFailure::Timeout, "бюджет пробы исчерпан"});
    const auto address = config::resolve_ipv4(host, port, resolver);
    if (!address)
        return unexpected(VideoFailure{ProbeFailure::Timeout, "dns: " + address.error().message});
    ConnectOutcome c = connect_ipv4(*address, port, std::min(time_left(deadline), kVideoConnectCap));
    if (!c.socket)
        return unexpected(VideoFailure{failure_of_errno(c.error), "connect: " + errno_text(c.error)});
    set_write_timeout(c.socket.get(), kVideoWriteLimit);
    if (!valid_server_name(host))
        return unexpected(VideoFailure{ProbeFailure::Timeout, host + " не годится для SNI"});
    // The connection takes over the socket, so c.socket must not be used after this line and later
    // calls go through conn.fd().
    TlsConnection conn = TlsConnection::client(probe_tls_config(), std::move(c.socket), host);
    if (!conn) return unexpected(VideoFailure{ProbeFailure::Reset, "tls: клиент не создан"});
    const Deadline handshake_until = std::min(deadline, ProbeClock::now() + kVideoHandshake);
    // WouldBlock here means the handshake was still unfinished at its deadline. A close or a reset
    // by the peer is reported as Reset, the other failures as Timeout, and the texts keep them
    // apart.
    switch (const TlsStep step = tls_handshake(conn, handshake_until)) {
        case TlsStep::Done: break;
        case TlsStep::WouldBlock:
            return unexpected(VideoFailure{ProbeFailure::Timeout, "tls-рукопожатие не завершилось"});
        case TlsStep::PeerClosed:
            return unexpected(VideoFailure{ProbeFailure::Reset, "соединение закрыто во время рукопожатия"});
        case TlsStep::Reset: return unexpected(VideoFailure{ProbeFailure::Reset, tls_step_text(step)});
        case TlsStep::Failed: return unexpected(VideoFailure{ProbeFailure::Timeout, tls_step_text(step)});
    }
    // Writing to a socket the peer has closed can raise SIGPIPE, which ends the process by
    // default, so the guard has to stay in scope across the TLS calls below.
    const SigpipeGuard guard;
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host +
                                "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    uint64_t total = 0;
    // Past the handshake nothing counts as a failure: a failed write, a read error or an early end
    // leaves the total as it stands, so a host passes even with 0 bytes.
    if (tls_write_all(conn.ssl(), request, deadline)) {
        char buf[kVideoChunk];
        for (;;) {
            const milliseconds left = time_left(deadline);
            // Leaves before a zero or negative limit reaches set_read_timeout; as a socket option,
            // a zero receive time-out means waiting without limit.
            if (left.count() <= 0) break;
            set_read_timeout(conn.fd(), std::min(left, kVideoReadCap));
            const int n = SSL_read(conn.ssl(), buf, sizeof buf);
            if (n <= 0) {
                classify_tls_result(conn.ssl(), n);
                break;
            }
            total += static_cast<uint64_t>(n);
        }
    }
    return total;
}

// Logs one line whatever the outcome. The lookup is given no deadline, so the budget is checked
// after it, before the connect receives the time that is left.
bool web_host_check(Deadline deadline, uint16_t port, const config::Resolver& resolver,
                    const std::function<void(const std::string&)>& log) {
    const std::string host(video_web_host());
    const auto start = ProbeClock::now();
    const auto address = config::resolve_ipv4(host, port, resolver);
    if (!address) {
        log("[desktop] Проба локального выпуска: " + host + " не резолвится (" +
            address.error().message + ")");
        return false;
    }
    auto failed = [&](ProbeFailure kind, const std::string& text) {
        log("[desktop] Проба локального выпуска " + host + ": провал за " +
            std::to_string(ms_since(start)) + " мс (" + probe_failure_name(kind) + ": " + text + ")");
        return false;
    };
    if (time_is_up(deadline)) return failed(ProbeFailure::Timeout, "бюджет пробы исчерпан");
    ConnectOutcome c = connect_ipv4(*address, port, std::min(time_left(deadline), kVideoConnectCap));
    if (!c.socket) return failed(failure_of_errno(c.error), "connect: " + errno_text(c.error));
    const GateResult r = echo_probe(std::move(c.socket), host, "/", deadline);
    if (const auto* passed = std::get_if<GatePassed>(&r)) {
        log("[desktop] Проба локального выпуска " + host + ": " + std::to_string(passed->bytes) +
            " байт за " + std::to_string(ms_since(start)) + " мс → OK");
        return true;
    }
    const auto* f = std::get_if<GateFailed>(&r);
    return f ? failed(f->kind, f->text) : failed(ProbeFailure::Timeout, std::get<GateDown>(r).text);
}

}  // namespace

const std::array<ProbeTarget, 6>& main_probe_targets() {
    // Built once on the first call and shared by reference. The literal addresses of kind 2 need
    // no name lookup, so they can still be probed when names do not resolve.
    static const std::array<ProbeTarget, 6> targets{{
        {settings::kApiHost, "/api/echo", 0},
        {settings::kCheckHostA, "/generate_204", 1},
        {settings::kCheckHostB, "/success.txt", 1},
        {settings::kCheckHostC, "/", 1},
        {"1.1.1.1", "/", 2},
        {"208.67.222.222", "/", 2},
    }};
    return targets;
}

const std::array<VolumeMirror, 2>& volume_mirrors() {
    // A path here has to name a file of at least kVolumeBytes: volume_exchange stops at a shorter
    // declared length and judge_volume_attempt then rejects the mirror.
    static const std::array<VolumeMirror, 2> mirrors{{
        {settings::kVolumeMirror0, "/debian/dists/stable/Release"},
        {settings::kVolumeMirror1, "/ubuntu/dists/noble/Release"},
    }};
    return mirrors;
}

std::string_view video_web_host() { return settings::kVideoWebHost; }

TargetAnswer probe_main_target(const ProbeTarget& target, const GateAccount& account,
                               milliseconds budget, const config::Resolver& resolver) {
    if (target.kind != 2) {
        const auto address = config::resolve_ipv4(target.host, 80, resolver);
        if (!address) return TargetUnresolved{address.error().message};
    }
    // The address found above is not used: the lookup only tests that the name resolves, and the
    // gate is given the name itself. The budget starts here, so lookup time comes on top of it.
    const GateResult r = gate_connect(account, target.host, target.path, deadline_in(budget));
    return std::visit([](const auto& v) -> TargetAnswer { return v; }, r);
}

Result<void, std::string> control_connect(uint32_t address, uint16_t port, milliseconds limit) {
    // The socket is not kept: reaching the host is the whole result, and the connection is dropped
    // on return.
    ConnectOutcome c = connect_ipv4(address, port, limit);
    // A refusal came back over the uplink from the host: the network is there, the port is not.
    if (!c.socket && c.error != ECONNREFUSED) return unexpected(errno_text(c.error));
    return {};
}

Result<uint64_t, std::string> phone_handshake_ms(const ValidatedPhoneProxy& phone) {
    auto r = phone::time_phone_handshake(phone);
    if (!r) return unexpected(r.error().text);
    return *r;
}

namespace {

// The mirror's exchange over an open connection: the request, the status line (the opening),
// the head and as much of the body as the verdict needs. `start` is the attempt's clock.
VolumeReply volume_exchange(const Socket& conn, std::string_view host, std::string_view path,
                            Deadline deadline, ProbeClock::time_point start, milliseconds limit) {
    VolumeReply reply;
    auto fail = [&](std::string text) {
        reply.error = std::move(text);
        reply.ms = ms_since(start);
        return reply;
    };
    // A read that ran into the deadline is the mirror's silence, said as such, not the
    // socket's errno of it.
    auto read_failed = [&](const std::string& text) {
        if (time_is_up(deadline)) return fail("нет ответа за " + std::to_string(ms_since(start)) + " мс");
        return fail(failure_text(text, ms_since(start)));
    };
    const int fd = conn.get();
    const std::string request = request_text(path, host);
    if (const int err = write_all(fd, request.data(), request.size(), deadline, limit))
        return fail("write: " + errno_text(err));

    // The same head_left goes to the status line and to the header reads, so the allowance is for
    // the whole head and not for a single line.
    size_t head_left = kReplyHeadBytes;
    auto status = read_header_line(fd, deadline, &head_left);
    if (!status) return read_failed(status.error());
    reply.status = *status;
    // Counted from the caller's start, so connecting or opening through the gate, sending the
    // request and waiting for the status line all belong to the opening that judge_volume_attempt
    // holds against 1200 ms.
    reply.opening_ms = ms_since(start);
    // A refused status leaves error empty, so judge_volume_attempt reports the status line itself.
    if (!volume_status_ok(reply.status)) {
        reply.ms = ms_since(start);
        return reply;
    }
    for (;;) {
        auto line = read_header_line(fd, deadline, &head_left);
        if (!line) return read_failed(line.error());
        if (line->empty()) break;
        // Checked before adding, so exactly kReplyHeaderLines headers are accepted and one more
        // fails.
        if (reply.headers.size() == kReplyHeaderLines) return fail(too_many_headers_text());
        reply.headers.push_back(*line);
        const auto declared = declared_length(*line);
        // Stops before the body but keeps the header, so that judge_volume_attempt finds the same
        // length. head_done stays false, so volume_stalled does not take the unread body for a
        // stall.
        if (declared && *declared < kVolumeBytes) {
            reply.ms = ms_since(start);
            return reply;
        }
    }
    reply.head_done = true;
    reply.last_byte_ms = ms_since(start);
    char buf[kVolumeChunk];
    while (reply.body < kVolumeBytes) {
        const milliseconds left = time_left(deadline);
        if (left.count() <= 0) break;
        set_read_timeout(fd, left);
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // End, error and time-out all leave the loop without setting error, since the bytes
        // received are still judged. The times tell them apart: with the last byte at 1500 ms and
        // a time-out at 6000 ms, volume_stalled sees 4500 ms of silence, while a connection closed
        // right after its last byte shows almost none.
        if (n <= 0) break;
        reply.body += static_cast<uint64_t>(n);
        reply.last_byte_ms = ms_since(start);
    }
    reply.ms = ms_since(start);
    return reply;
}

VolumeReply failed_attempt(std::string text, ProbeClock::time_point start) {
    VolumeReply reply;
    reply.error = std::move(text);
    reply.ms = ms_since(start);
    return reply;
}

}  // namespace

VolumeReply volume_attempt(std::string_view host, uint16_t port, std::string_view path,
                           milliseconds budget, const config::Resolver& resolver) {
    const Deadline deadline = deadline_in(budget);
    auto start = ProbeClock::now();
    if (time_is_up(deadline)) return failed_attempt("бюджет объёмной пробы исчерпан", start);
    const auto address = config::resolve_ipv4(host, port, resolver);
    if (!address) return failed_attempt(address.error().message, start);
    // The attempt's clock starts at the connect: a slow name lookup through the tunnel is no
    // slow opening of the mirror.
    start = ProbeClock::now();
    // The lookup has already used part of the budget: with 10 s given and 7 s spent on the name,
    // the remaining 3 s replace the 4 s cap. The same limit also goes to write_all.
    const milliseconds limit = std::min(time_left(deadline), kVolumeConnectCap);
    ConnectOutcome c = connect_ipv4(*address, port, limit);
    if (!c.socket) return failed_attempt("connect: " + errno_text(c.error), start);
    return volume_exchange(c.socket, host, path, deadline, start, limit);
}

VolumeReply volume_attempt_through_gate(const GateAccount& account, std::string_view host,
                                        uint16_t port, std::string_view path, milliseconds budget) {
    const Deadline deadline = deadline_in(budget);
    const auto start = ProbeClock::now();
    if (time_is_up(deadline)) return failed_attempt("бюджет объёмной пробы исчерпан", start);
    // The gate names the mirror to the core, which resolves it and carries the connection on
    // the current rung: no routing rule of the core sends it around the tunnel.
    const milliseconds limit = std::min(time_left(deadline), kVolumeConnectCap);
    GateOpened opened = gate_open(account, host, port, std::min(deadline, ProbeClock::now() + limit));
    if (auto* failed = std::get_if<GateFailed>(&opened)) return failed_attempt("connect: " + failed->text, start);
    if (auto* down = std::get_if<GateDown>(&opened))
        return failed_attempt("локальный вход в туннель не отвечает: " + down->text, start);
    // Both failure alternatives have returned, so the Socket is present; opened keeps owning it
    // while the exchange borrows it by reference.
    return volume_exchange(std::get<Socket>(opened), host, path, deadline, start, limit);
}

bool video_path_check(const std::vector<std::string>& hosts, milliseconds budget,
                      const std::function<void(const std::string&)>& log, uint16_t tls_port,
                      uint16_t http_port, const config::Resolver& resolver) {
    // One deadline covers the whole list, so a slow host takes time from those after it, and once
    // it has passed the rest fail at the check that opens video_host.
    const Deadline deadline = deadline_in(budget);
    if (hosts.empty()) return web_host_check(deadline, http_port, resolver, log);
    for (const std::string& host : hosts) {
        const auto start = ProbeClock::now();
        auto r = video_host(host, deadline, tls_port, resolver);
        if (r) {
            // A completed handshake without a reply is a pass with 0 bytes and is logged as 1.
            log("[desktop] Проба видео-пути " + host + ": рукопожатие прошло, " +
                std::to_string(std::max<uint64_t>(*r, 1)) + " байт ответа за " +
                std::to_string(ms_since(start)) + " мс → OK");
            return true;
        }
        const uint64_t ms = ms_since(start);
        log("[desktop] Проба видео-пути " + host + ": провал за " + std::to_string(ms) + " мс (" +
            probe_failure_name(r.error().kind) + ": " + failure_text(r.error().text, ms) + ")");
    }
    return false;
}

Result<uint64_t, std::string> direct_exit_check(const std::string& host, uint16_t port,
                                                const std::string& sni,
                                                const config::Resolver& resolver) {
    const auto address = config::resolve_ipv4(host, port, resolver);
    if (!address) return unexpected("dns: " + address.error().message);
    // There is no overall budget: connect, handshake and GET have limits of 1.5 s, 2.5 s and 4 s,
    // so the check can take about 8 s beyond the lookup.
    ConnectOutcome c = connect_ipv4(*address, port, kExitConnect);
    if (!c.socket) return unexpected("connect: " + errno_text(c.error));
    set_timeouts(c.socket.get(), kExitSocketLimit);
    if (!valid_server_name(sni)) return unexpected(sni + " не годится для SNI");
    TlsConnection conn = TlsConnection::client(probe_tls_config(), std::move(c.socket), sni);
    if (!conn) return unexpected(std::string("tls: клиент не создан"));
    if (const TlsStep step = tls_handshake(conn, deadline_in(kExitSocketLimit)); step != TlsStep::Done)
        return unexpected(tls_step_text(step));
    const SigpipeGuard guard;
    set_read_timeout(conn.fd(), kExitGet);
    // The byte count alone is returned, so a GET that ended early is still a value, possibly 0,
    // for direct_exit_good to judge.
    return keep_alive_get(conn.ssl(), sni, deadline_in(kExitGet)).bytes;
}

bool direct_exit_good(uint64_t bytes) { return bytes >= kExitEnough; }

}  // namespace pelbux::ladder
