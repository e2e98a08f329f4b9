// The proxy objects of the core's configuration: VLESS outbounds of the rungs, relays and local
// exit, the binding of an outbound to the uplink, and the local SOCKS inbound of the probes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/probe_credentials.hpp"
#include "commands/desktop_tun/config/resolve.hpp"
#include "commands/desktop_tun/config/transports.hpp"
#include "commands/desktop_tun/config/uplink.hpp"

namespace pelbux::config {

using nlohmann::json;

// The VLESS outbound of one rung ("rung-{i}") or its voice variant ("voice-rung-{i}") towards the
// main server at server_ipv4 (host order), on the main transport at node_index (clamped).
json build_rung_outbound(const json& doc, std::string_view vless_uuid,
                         std::string_view server_domain, std::string_view fingerprint,
                         uint32_t server_ipv4, uint16_t xray_port, size_t node_index,
                         std::string_view tag, const std::optional<std::string>& dialer_proxy,
                         const json& mux);

struct RelayOutbound {
    json outbound;
    std::optional<uint32_t> ipv4;     // present when the host resolved
    std::optional<std::string> name;  // the host, when it did not resolve and is not a literal
};

// The outbound of relay transport j of relays (relay_transports of the connect configuration,
// worked out once per build); none when j is past the list or the relay has no host. Looks the
// relay's host up once.
std::optional<RelayOutbound> build_relay_outbound(const std::vector<ServerTransport>& relays,
                                                  std::string_view vless_uuid, size_t j,
                                                  std::string_view tag, std::string_view fingerprint,
                                                  const Resolver& resolver);
// The same for one relay of the connect configuration doc.
std::optional<RelayOutbound> build_relay_outbound(const json& doc, std::string_view vless_uuid,
                                                  size_t j, std::string_view tag,
                                                  std::string_view fingerprint,
                                                  const Resolver& resolver);

struct LocalExit {
    json outbound;  // "proxy-noloc"
    std::string address;
    std::optional<uint32_t> ipv4;
    std::optional<std::string> name;
};

// Whether `nolocServer` describes a usable local exit (host, port, public key and server name);
// exactly then the configuration has the local exit and its "bal-noloc" balancer.
bool local_exit_configured(const json& doc);

// The local exit of `nolocServer`, or none when the server lacks a host, a port, a public key or a
// server name. Uses its transport at transport_index (clamped); looks its host up once.
std::optional<LocalExit> build_local_exit(const json& doc, size_t transport_index,
                                          std::string_view vless_uuid,
                                          std::string_view fingerprint, const Resolver& resolver);

// Sets "sendThrough" to the uplink's address and, for a device that is not a tunnel, replaces
// "streamSettings" with the interface binding and mark 255. Nothing without an uplink.
void bind_outbound_to_uplink(json& outbound, const std::optional<Uplink>& uplink);

// "probe-in": SOCKS with the credentials' own account followed by "probe-0" .. "probe-{n-1}".
json build_probe_inbound(const ProbeCredentials& credentials, size_t rung_count);

}  // namespace pelbux::config
