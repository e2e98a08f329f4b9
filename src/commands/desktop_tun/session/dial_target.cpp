/*
 * Works out from the configuration document which server names and first-hop address a rung dials,
 * and points the counters at them. dial_target picks the node and relay transports and fills the
 * texts; aim_dial_target feeds it the rung's indexes and moves the result into set_dial_target. A
 * host that is missing or does not resolve leaves its text empty instead of failing the call.
 */
#include "commands/desktop_tun/session/dial_target.hpp"

#include <algorithm>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/transports.hpp"
#include "common/text.hpp"

namespace pelbux::session {
namespace {

std::string host_of(const nlohmann::json& server) {
    if (!server.is_object()) return {};
    auto it = server.find("host");
    return it != server.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The dotted IPv4 address of the server's host, as the builder resolves it; empty when it fails.
std::string resolved_address(const nlohmann::json& server, const std::string& host,
                             const config::Resolver& resolver) {
    if (host.empty()) return {};
    // A port that cannot be read becomes 0 and the lookup still runs, since only the address is
    // kept.
    const uint16_t port = config::read_u16(server, "port").value_or(0);
    auto r = config::resolve_ipv4(host, port, resolver);
    return r ? text::format_ipv4(*r) : std::string();
}

}  // namespace

DialTexts dial_target(const nlohmann::json& doc, size_t relay, size_t node, uint16_t xray_port,
                      std::optional<uint32_t> server_ipv4, const config::Resolver& resolver) {
    const auto mains = config::main_transports(doc, xray_port);
    const auto relays = config::relay_transports(doc);
    DialTexts out;
    const config::ServerTransport* node_t = nullptr;
    // With 3 main transports, node 5 takes mains[2]. The empty check must come first: size() - 1
    // would wrap around on an empty list.
    if (!mains.empty()) node_t = &mains[std::min(node, mains.size() - 1)];
    // Not clamped like the node: with 2 relays, index 2 means no relay at all.
    const config::ServerTransport* relay_t = relay < relays.size() ? &relays[relay] : nullptr;
    if (node_t) out.node_sni = config::server_name_of(node_t->server, node_t->transport);
    if (relay_t) out.relay_sni = config::server_name_of(relay_t->server, relay_t->transport);
    // With a relay, server_ipv4 goes unused, because the first hop is then the relay's host.
    if (relay_t) {
        out.entry_host = host_of(relay_t->server);
        out.entry_address = resolved_address(relay_t->server, out.entry_host, resolver);
    } else if (node_t) {
        out.entry_host = host_of(node_t->server);
        out.entry_address = server_ipv4 ? text::format_ipv4(*server_ipv4)
                                         : resolved_address(node_t->server, out.entry_host, resolver);
    }
    return out;
}

void aim_dial_target(XrayCounters& c, const nlohmann::json& doc, const config::Rung& rung,
                     uint16_t xray_port, uint32_t server_ipv4, const config::Resolver& resolver) {
    DialTexts t = dial_target(doc, rung.relay, rung.node, xray_port, server_ipv4, resolver);
    set_dial_target(c, std::move(t.node_sni), std::move(t.relay_sni), std::move(t.entry_host),
                    std::move(t.entry_address));
}

}  // namespace pelbux::session
