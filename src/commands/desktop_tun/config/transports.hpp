// The transport model of the connect configuration: the ways each server (main server, relays,
// local exit) can be reached, the endpoints the pre-flight scan checks, and their log texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelbux::config {

using nlohmann::json;

// The VLESS flow of a server that names none.
inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

// One way to reach a server.
struct Transport {
    std::string kind;        // "xhttp", "vision", "plain" or the item's own kind
    std::string net;         // the core's network name
    std::string security;    // "reality", "tls" or the item's own
    std::string flow;        // VLESS flow; empty for XHTTP
    std::string mode = "auto";
    std::string encryption = "none";
    std::optional<std::string> path;
    std::optional<std::string> server_name;
    uint16_t port = 0;

    bool operator==(const Transport&) const = default;
};

// A server paired with one of its transports; the server object is a copy, so every holder sees
// the server's own keys.
struct ServerTransport {
    json server;
    Transport transport;
};

// One endpoint of the pre-flight scan.
struct PreflightNode {
    std::string host;  // trimmed, non-empty
    std::string sni;   // non-empty
    uint16_t port = 0;

    // "host:port@sni": keys the pre-flight results and the rung map.
    std::string endpoint_key() const;
};

std::optional<Transport> parse_transport(const json& item);

// The server's transports, never empty: its valid `transports` items; else one synthesized XHTTP
// transport when xhttp_port is not 0 and `xhttpPath` is set; else one fallback transport built
// from the caller's defaults.
std::vector<Transport> parse_transports(const json& server, uint16_t default_port,
                                        std::string_view net, std::string_view security,
                                        std::string_view flow, uint16_t xhttp_port);

// Every relay's transports, relays in list order.
std::vector<ServerTransport> relay_transports(const json& doc);
// The main server's transports (empty without a `mainServer` object).
std::vector<ServerTransport> main_transports(const json& doc, uint16_t default_port);

// `extraPorts`, `extra_ports` or `xhttpAltPorts`, whichever is present first: its integers from 1
// to 65535, in order, duplicates kept.
std::vector<uint16_t> read_extra_ports(const json& server);

// The SNI to use: the transport's own, else the server's `serverName`, else empty.
std::string server_name_of(const json& server, const Transport& t);
std::optional<PreflightNode> transport_node(const json& server, const Transport& t);
// "host:port NET[ Vision][, sni=...]" for log lines and the transport event.
std::string describe_node(const json& server, const Transport& t);

}  // namespace pelbux::config
