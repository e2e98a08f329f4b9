// The proxy objects of the core's configuration: VLESS outbounds of the rungs, relays and local
// exit, the binding of an outbound to the uplink, and the local HTTP-proxy inbound of the probes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/fingerprint.hpp"
#include "commands/desktop_tun/config/core_sockets.hpp"
#include "commands/desktop_tun/config/probe_credentials.hpp"
#include "commands/desktop_tun/config/resolve.hpp"
#include "commands/desktop_tun/config/transports.hpp"
#include "commands/desktop_tun/config/uplink.hpp"

namespace pelbux::config {

using nlohmann::json;

// What the core is given for one VLESS outbound's transport, before the outbound is written.
struct OutboundForm {
    Transport transport;
    bool reality = false;    // the REALITY stream form, else the TLS one
    std::string security;    // the stream's "security" as written
    std::string encryption;  // the user's "encryption"
    std::string flow;        // the user's "flow" as written
    // The transport asks for Vision on a stream the core cannot carry it on; "flow" is "".
    bool vision_dropped = false;
};

// A Vision flow ("xtls-rprx-vision" and its variants).
bool is_vision_flow(std::string_view flow);
// The core carries Vision only on a RAW ("tcp") stream that TLS or REALITY secures directly, or
// inside VLESS's own encryption; anywhere else it refuses each request it has just announced.
bool core_carries_vision(std::string_view net, std::string_view security,
                         std::string_view encryption);
// VLESS without security and without its own encryption: the user id and every byte cross the
// network readable. The core's start-up check for this looks only at the flat outbound form.
bool carries_in_clear(const OutboundForm& form);

// The forms of a rung's main transport at node_index (clamped), of relay transport j (none past
// the list) and of a local-exit transport (always REALITY).
OutboundForm rung_outbound_form(const json& doc, uint16_t xray_port, size_t node_index);
std::optional<OutboundForm> relay_outbound_form(const std::vector<ServerTransport>& relays, size_t j);
OutboundForm local_exit_form(const Transport& t);

// The VLESS outbound of one rung ("rung-{i}") or its voice variant ("voice-rung-{i}") towards the
// main server at server_ipv4 (host order), on the main transport at node_index (clamped).
json build_rung_outbound(const json& doc, std::string_view vless_uuid,
                         std::string_view server_domain, const FingerprintTexts& fingerprint,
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
                                                  std::string_view tag,
                                                  const FingerprintTexts& fingerprint,
                                                  const Resolver& resolver);
// The same for one relay of the connect configuration doc.
std::optional<RelayOutbound> build_relay_outbound(const json& doc, std::string_view vless_uuid,
                                                  size_t j, std::string_view tag,
                                                  const FingerprintTexts& fingerprint,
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
                                          const FingerprintTexts& fingerprint,
                                          const Resolver& resolver);

// Sets "sendThrough" to the uplink's address and, for a device that is not a tunnel, replaces
// "streamSettings" with the interface binding and mark 255. Nothing without an uplink.
void bind_outbound_to_uplink(json& outbound, const std::optional<Uplink>& uplink);

// "probe-in": an HTTP proxy on the credentials' Unix socket (mode 0600) with the credentials' own
// account followed by "probe-0" .. "probe-{n-1}".
json build_probe_inbound(const ProbeCredentials& credentials, size_t rung_count);

}  // namespace pelbux::config
