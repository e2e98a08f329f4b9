// The server latency probe behind the server list: the time of a TCP connect to the server's
// port and, with an SNI, the time until the server answers a ClientHello with its ServerHello.
// The probe leaves through the physical uplink, never through a running tunnel.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/call.hpp"

namespace pelbux::ping {

struct ProbeTimes {
    uint64_t tcp_ms = 0;
    std::optional<uint64_t> tls_ms;  // none: no TLS step, or it failed
};

// {"tcp_ms": n, "tls_ms": n or null}, in this order.
nlohmann::ordered_json probe_times_json(const ProbeTimes& t);

// The first IPv4 answer of the system resolver for host (a literal needs no lookup); the error
// is "resolve: {}". Blocking.
Result<std::array<uint8_t, 4>, std::string> resolve_probe_target(const std::string& host,
                                                                 uint16_t port);

// The probe itself; the error is one of "resolve: {}", "socket: {}", "connect: {}", "timeout".
asio::awaitable<Result<ProbeTimes, std::string>> probe_server_times(shell::AppHandle& app,
                                                                     std::string host, uint16_t port,
                                                                     std::optional<std::string> sni);

asio::awaitable<shell::Answer> probe_server(shell::AppHandle& app, std::string host, uint16_t port,
                                            std::optional<std::string> sni);

}  // namespace pelbux::ping
