/*
 * Reads the server objects of the connect configuration into a uniform list of transports and
 * derives endpoint names and log texts from them. parse_transports tries explicit items, then a
 * synthesized XHTTP transport, then a single fallback; relay_transports and main_transports call
 * it with their own defaults and pair every result with a copy of its server. The order of the
 * relay list matters: build_tunnel_xray_document numbers relay tags by position in it, and a
 * rung's relay index refers to the same positions.
 */
#include "commands/desktop_tun/config/transports.hpp"

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/unicode_upper.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace pelbux::config {

// Host h, port 443 and SNI s give "h:443@s". Results are stored and looked up by this exact text,
// so a change of format must reach every place that builds or splits such a key.
std::string PreflightNode::endpoint_key() const {
    return host + ":" + std::to_string(port) + "@" + sni;
}

std::optional<Transport> parse_transport(const json& item) {
    if (!item.is_object()) return std::nullopt;
    auto kind = json_read::get_string(item, "kind");
    auto port = read_unsigned(item, "port");
    // The kind and a non-zero port have no default; an item without them is dropped and the rest
    // of the list still counts.
    if (!kind || !port || *port == 0) return std::nullopt;
    const bool xhttp = *kind == "xhttp";

    Transport t;
    t.kind = *kind;
    t.port = static_cast<uint16_t>(*port & 0xFFFFu);
    t.net = json_read::get_string(item, "net").value_or(xhttp ? "xhttp" : "tcp");
    t.security = json_read::get_string(item, "security").value_or("reality");
    t.path = read_nonempty_string(item, "path");
    t.mode = read_nonempty_string(item, "mode").value_or("auto");
    // A missing or empty flow becomes the Vision flow here, so a non-XHTTP item cannot ask for no
    // flow by leaving it empty.
    t.flow = xhttp ? "" : read_nonempty_string(item, "flow").value_or(std::string(kVisionFlow));
    t.encryption = json_read::get_string(item, "encryption").value_or("none");
    t.server_name = read_nonempty_string(item, "serverName");
    // The path has no default to fall back on, so an XHTTP item without one is refused as a whole.
    if (xhttp && !t.path) return std::nullopt;
    return t;
}

std::vector<Transport> parse_transports(const json& server, uint16_t default_port,
                                        std::string_view net, std::string_view security,
                                        std::string_view flow, uint16_t xhttp_port) {
    std::vector<Transport> out;
    if (const json* items = json_read::get_array(server, "transports")) {
        for (const auto& item : *items) {
            if (auto t = parse_transport(item)) out.push_back(std::move(*t));
        }
        // A list in which no item is valid counts as absent, and the older single-transport keys
        // are tried next.
        if (!out.empty()) return out;
    }
    // Both the port and a non-empty path are needed. Security is fixed to "reality" here, whatever
    // the caller passed, and server_name stays unset, so the SNI comes from the server object.
    if (xhttp_port != 0) {
        if (auto path = read_nonempty_string(server, "xhttpPath")) {
            Transport t;
            t.kind = "xhttp";
            t.net = "xhttp";
            t.security = "reality";
            t.flow = "";
            t.mode = read_nonempty_string(server, "xhttpMode").value_or("auto");
            t.encryption = json_read::get_string(server, "encryption").value_or("none");
            t.path = std::move(path);
            t.port = xhttp_port;
            out.push_back(std::move(t));
            return out;
        }
    }
    Transport t;
    // The kind follows from the flow alone: an empty flow gives "plain", any other "vision".
    t.kind = flow.empty() ? "plain" : "vision";
    t.net = std::string(net);
    t.security = std::string(security);
    t.flow = std::string(flow);
    t.port = default_port;
    out.push_back(std::move(t));
    return out;
}

// Flattens relays and transports into one list: two relays with two and one transports take
// positions 0, 1 and 2. Unlike the main server, a relay defaults to "tls" security.
std::vector<ServerTransport> relay_transports(const json& doc) {
    std::vector<ServerTransport> out;
    for (const json& relay : read_relay_servers(doc)) {
        const uint16_t port = read_u16(relay, "port").value_or(443);
        const std::string security = json_read::get_string(relay, "security").value_or("tls");
        const std::string flow =
            json_read::get_string(relay, "flow").value_or(std::string(kVisionFlow));
        const uint16_t xhttp_port = read_u16(relay, "xhttpPort").value_or(0);
        for (auto& t : parse_transports(relay, port, "tcp", security, flow, xhttp_port)) {
            out.push_back({relay, std::move(t)});
        }
    }
    return out;
}

std::vector<ServerTransport> main_transports(const json& doc, uint16_t default_port) {
    std::vector<ServerTransport> out;
    const json* main = json_read::get_object(doc, "mainServer");
    if (!main) return out;
    // Only a missing flow gets the Vision default. An explicit empty string is kept and makes the
    // fallback transport "plain".
    const std::string flow = json_read::get_string(*main, "flow").value_or(std::string(kVisionFlow));
    const uint16_t xhttp_port = read_u16(*main, "xhttpPort").value_or(0);
    for (auto& t : parse_transports(*main, default_port, "tcp", "reality", flow, xhttp_port)) {
        out.push_back({*main, std::move(t)});
    }
    return out;
}

std::vector<uint16_t> read_extra_ports(const json& server) {
    std::vector<uint16_t> out;
    for (std::string_view key : {"extraPorts", "extra_ports", "xhttpAltPorts"}) {
        const json* v = json_read::member(server, key);
        if (!v) continue;
        if (v->is_array()) {
            for (const auto& e : *v) {
                auto i = json_read::as_int(e);
                // The range is checked before the cast, so 70000 is dropped rather than wrapped to
                // another port.
                if (i && *i >= 1 && *i <= 65535) out.push_back(static_cast<uint16_t>(*i));
            }
        }
        // The first key present ends the search even if it holds no usable port; the lists are not
        // merged.
        break;
    }
    return out;
}

// An empty name on the transport counts as missing and falls through to the server's.
std::string server_name_of(const json& server, const Transport& t) {
    if (t.server_name && !t.server_name->empty()) return *t.server_name;
    return read_nonempty_string(server, "serverName").value_or("");
}

// None when the host is missing or blank, or when no SNI is known, since an endpoint key needs
// both.
std::optional<PreflightNode> transport_node(const json& server, const Transport& t) {
    auto host = json_read::get_string(server, "host");
    if (!host) return std::nullopt;
    auto trimmed = text::trim(*host);
    if (trimmed.empty()) return std::nullopt;
    std::string sni = server_name_of(server, t);
    if (sni.empty()) return std::nullopt;
    return PreflightNode{std::string(trimmed), std::move(sni), t.port};
}

// Works for incomplete servers too: a missing host is shown as "?" and an empty SNI is left out.
// The Vision mark follows the kind, not the flow. Example: "h:443 TCP Vision, sni=s".
std::string describe_node(const json& server, const Transport& t) {
    std::string out = json_read::get_string(server, "host").value_or("?");
    out += ":" + std::to_string(t.port) + " " + unicode_upper(t.net);
    if (t.kind == "vision") out += " Vision";
    std::string sni = server_name_of(server, t);
    if (!sni.empty()) out += ", sni=" + sni;
    return out;
}

}  // namespace pelbux::config
