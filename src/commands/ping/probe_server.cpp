#include "commands/ping/probe_server.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <array>
#include <chrono>
#include <memory>

#include "commands/desktop_tun/session/uplink.hpp"
#include "commands/ping/client_hello.hpp"
#include "commands/ping/primary_address.hpp"
#include "commands/vpn/session_commands.hpp"
#include "common/socket_io.hpp"
#include "common/text.hpp"

namespace pelbux::ping {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::milliseconds(1500);
constexpr auto kTlsLimit = std::chrono::milliseconds(2500);
// The tunnel's bypass mark: the route set-up's policy rule sends marked packets through the
// uplink's table. Binding to the uplink's address alone does not choose the route on Linux, and
// with the tunnel's split routes the probe would otherwise enter the tunnel.
constexpr int kBypassMark = 255;

// One probe's socket with the timer that bounds its current step. A generation number keeps a
// timer that fired just as its step ended from cancelling the next step.
struct ProbeSocket {
    explicit ProbeSocket(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
    tcp::socket socket;
    asio::steady_timer timer;
    uint64_t generation = 0;
    bool expired = false;
};

void arm(const std::shared_ptr<ProbeSocket>& p, Clock::time_point deadline) {
    const uint64_t gen = ++p->generation;
    p->expired = false;
    p->timer.expires_at(deadline);
    p->timer.async_wait([p, gen](const asio::error_code& ec) {
        if (ec || gen != p->generation) return;
        p->expired = true;
        asio::error_code ignored;
        p->socket.cancel(ignored);
    });
}

void disarm(const std::shared_ptr<ProbeSocket>& p) {
    ++p->generation;
    p->timer.cancel();
}

uint64_t whole_ms_since(Clock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string error_text(const asio::error_code& ec) {
    if (ec.category() == asio::system_category()) return text::os_error_text(ec.value());
    return ec.message();
}

// The ClientHello and the header and body of the answer's first record, within one deadline.
asio::awaitable<std::optional<uint64_t>> time_server_hello(std::shared_ptr<ProbeSocket> p,
                                                           std::string_view sni) {
    const std::vector<uint8_t> hello = build_client_hello(sni);
    const auto t1 = Clock::now();
    arm(p, t1 + kTlsLimit);
    auto step_failed = [&p](const asio::error_code& ec) { return ec || p->expired; };
    asio::error_code ec;
    auto step = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_write(p->socket, asio::buffer(hello), step);
    if (step_failed(ec)) co_return std::nullopt;
    std::array<uint8_t, 5> header{};
    co_await asio::async_read(p->socket, asio::buffer(header), step);
    if (step_failed(ec)) co_return std::nullopt;
    auto length = handshake_record_length(header);
    if (!length) co_return std::nullopt;
    std::vector<uint8_t> body(*length);
    co_await asio::async_read(p->socket, asio::buffer(body), step);
    if (step_failed(ec) || !is_server_hello(body)) co_return std::nullopt;
    co_return whole_ms_since(t1);
}

}  // namespace

nlohmann::ordered_json probe_times_json(const ProbeTimes& t) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["tcp_ms"] = t.tcp_ms;
    o["tls_ms"] = t.tls_ms ? nlohmann::ordered_json(*t.tls_ms) : nlohmann::ordered_json(nullptr);
    return o;
}

Result<std::array<uint8_t, 4>, std::string> resolve_probe_target(const std::string& host,
                                                                 uint16_t port) {
    if (auto literal = text::parse_ipv4(host)) return *literal;
    // Both families are asked for, so a name with only IPv6 addresses is told apart from one
    // that does not resolve at all.
    auto answers = session::system_resolve(host, port);
    if (!answers) return unexpected("resolve: " + answers.error());
    for (const auto& a : *answers) {
        if (a.ipv4) return a.address;
    }
    return unexpected(std::string("resolve: no ipv4 address"));
}

asio::awaitable<Result<ProbeTimes, std::string>> probe_server_times(
    shell::AppHandle& app, std::string host, uint16_t port, std::optional<std::string> sni) {
    auto crashed = [](const std::string& what) {
        return unexpected(worker_crash_message("probe_server", what));
    };
    // The pending job is a named object before it is awaited: GCC 12 mishandles a temporary
    // lambda inside a co_await expression.
    auto resolving = app.runtime().blocking([host, port] { return resolve_probe_target(host, port); });
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return crashed(resolved.error());
    if (!*resolved) co_return unexpected(std::move(*resolved).error());
    const std::array<uint8_t, 4> target = resolved->value();

    auto made = sockio::tcp_socket_ipv4();
    if (!made) co_return unexpected("socket: " + text::os_error_text(made.error()));
    auto probe = std::make_shared<ProbeSocket>(co_await asio::this_coro::executor);
    asio::error_code ec;
    probe->socket.assign(tcp::v4(), *made, ec);
    if (ec) {
        sockio::FdGuard close_it(*made);
        co_return unexpected("socket: " + error_text(ec));
    }

    std::optional<std::string> primary;
    if (auto cached = cached_primary_address(monotonic_ms())) {
        primary = std::move(*cached);
    } else {
        auto detecting = app.runtime().blocking([] { return detect_primary_address(); });
        auto looked_up = co_await std::move(detecting);
        if (looked_up) primary = std::move(looked_up).value();
        store_primary_address(primary, monotonic_ms());
    }
    const int fd = probe->socket.native_handle();
    // Without the mark a probe taken while the tunnel is up would enter it, and the core's TUN
    // stack would answer for every server: no figure is better than a false one.
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &kBypassMark, sizeof kBypassMark) != 0)
        co_return unexpected("socket: " + text::os_error_text(errno));
    if (primary) {
        if (auto local = text::parse_ipv4(*primary)) {
            // A failure leaves the probe unbound; the kernel then picks the source.
            asio::error_code ignored;
            probe->socket.bind(tcp::endpoint(asio::ip::address_v4(*local), 0), ignored);
        }
    }

    const auto t0 = Clock::now();
    arm(probe, t0 + kConnectLimit);
    asio::error_code cerr;
    co_await probe->socket.async_connect(tcp::endpoint(asio::ip::address_v4(target), port),
                                         asio::redirect_error(asio::use_awaitable, cerr));
    const bool timed_out = probe->expired;
    disarm(probe);
    if (timed_out) co_return unexpected(std::string("timeout"));
    if (cerr) co_return unexpected("connect: " + error_text(cerr));
    ProbeTimes times;
    times.tcp_ms = whole_ms_since(t0);

    const std::optional<std::string_view> name =
        probe_sni(sni ? std::optional<std::string_view>(*sni) : std::nullopt);
    if (name) {
        times.tls_ms = co_await time_server_hello(probe, *name);
        disarm(probe);
    }
    asio::error_code ignored;
    probe->socket.close(ignored);
    co_return times;
}

asio::awaitable<shell::Answer> probe_server(shell::AppHandle& app, std::string host, uint16_t port,
                                            std::optional<std::string> sni) {
    auto times = co_await probe_server_times(app, std::move(host), port, std::move(sni));
    if (!times) co_return shell::Answer::failure(std::move(times).error());
    co_return shell::Answer::success(probe_times_json(*times));
}

}  // namespace pelbux::ping
