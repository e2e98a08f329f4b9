/*
 * Builds the VLESS outbound objects of the core's configuration from the connect configuration,
 * plus the uplink binding and the probes' inbound. For a rung, relay or local exit, the chosen
 * transport is first reduced to an OutboundForm that settles security, encryption and flow. The
 * REALITY or TLS stream is then written to match, and vless_frame wraps it with the address and
 * user. The form functions can also be called alone, so a caller can judge a transport without
 * building its outbound. No mutable state is kept between calls; relay and local-exit hosts are
 * looked up through the resolver passed in.
 */
#include "commands/desktop_tun/config/outbounds.hpp"

#include <algorithm>
#include <array>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/transports.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace pelbux::config {
namespace {

// Keep-alive times are in seconds and the user timeout in milliseconds, so unacknowledged data
// drops a connection after 15 s. dialerProxy names the tag of another outbound to dial through;
// the key is left out entirely when this outbound connects by itself.
json socket_options(const std::optional<std::string>& dialer_proxy) {
    json s = json::object();
    s["tcpKeepAliveIdle"] = 30;
    s["tcpKeepAliveInterval"] = 10;
    s["tcpUserTimeout"] = 15000;
    s["tcpMaxSeg"] = 1360;
    if (dialer_proxy) s["dialerProxy"] = *dialer_proxy;
    return s;
}

// XHTTP asks the path it is given, never "/": without these settings the server's XHTTP
// listener answers nothing, in either security form.
void add_xhttp_settings(json& stream, const Transport& t, std::string_view host) {
    // Other kinds are left untouched, and so is an XHTTP transport without a path. The host is the
    // same name the caller puts into the TLS or REALITY settings, so both layers name one server.
    if (t.kind != "xhttp" || !t.path) return;
    json x = json::object();
    x["host"] = host;
    x["path"] = *t.path;
    x["mode"] = t.mode;
    x["xPaddingBytes"] = "100-1000";
    stream["xhttpSettings"] = std::move(x);
}

// Name and public key must not be empty here. This function does not check them; the callers do,
// through the form's reality flag or local_exit_configured.
json reality_stream(const Transport& t, std::string_view name, std::string_view fingerprint,
                    std::string_view public_key, std::string_view short_id, json sockopt) {
    json reality = json::object();
    reality["serverName"] = name;
    reality["fingerprint"] = fingerprint;
    reality["publicKey"] = public_key;
    reality["shortId"] = short_id;
    reality["spiderX"] = "";
    json s = json::object();
    s["network"] = t.net;
    s["security"] = "reality";
    s["realitySettings"] = std::move(reality);
    s["sockopt"] = std::move(sockopt);
    add_xhttp_settings(s, t, name);
    return s;
}

// A transport that asks for REALITY lands in the TLS form when its server lacks the REALITY
// keys. The core refuses "reality" without "realitySettings" at start, so the form says what it is.
std::string tls_form_security(const Transport& t) {
    // Only "reality" is rewritten. A value such as "none" passes through unchanged, which is what
    // lets carries_in_clear recognise an unsecured transport from its form.
    return t.security == "reality" ? std::string("tls") : t.security;
}

// With allowInsecure off, the core checks the server's certificate against this name, so a wrong
// name makes the connection fail.
json tls_stream(const Transport& t, std::string_view name, std::string_view fingerprint,
                json sockopt) {
    json tls = json::object();
    tls["serverName"] = name;
    tls["allowInsecure"] = false;
    tls["fingerprint"] = fingerprint;
    json s = json::object();
    s["network"] = t.net;
    s["security"] = tls_form_security(t);
    s["tlsSettings"] = std::move(tls);
    s["sockopt"] = std::move(sockopt);
    add_xhttp_settings(s, t, name);
    return s;
}

// Writes one server with one user. The address may be dotted IPv4 or a host name. Multiplexing is
// not set here: build_rung_outbound adds "mux" afterwards, while relays and the local exit go
// without it.
json vless_frame(std::string_view tag, std::string_view address, uint16_t port,
                 std::string_view id, std::string_view encryption, std::string_view flow,
                 json stream) {
    json user = json::object();
    user["id"] = id;
    user["encryption"] = encryption;
    user["flow"] = flow;
    json server = json::object();
    server["address"] = address;
    server["port"] = port;
    // json::array makes the one-element list explicit; a bare json{user} can yield the object
    // itself, depending on the compiler.
    server["users"] = json::array({std::move(user)});
    json o = json::object();
    o["tag"] = tag;
    o["protocol"] = "vless";
    o["settings"] = json{{"vnext", json::array({std::move(server)})}};
    o["streamSettings"] = std::move(stream);
    return o;
}

// Folds a missing value into "", so callers have a single emptiness test instead of separate tests
// for absent and empty.
std::string string_or_empty(const json& obj, std::string_view key) {
    return json_read::get_string(obj, key).value_or("");
}

// Host, literal flag and lookup shared by relays and the local exit.
struct HostAddress {
    // Dotted IPv4 when the lookup succeeded, otherwise the host exactly as configured.
    std::string address;
    std::optional<uint32_t> ipv4;
    // Set only when ipv4 is empty and the host is a real name; a literal that did not resolve
    // leaves both empty.
    std::optional<std::string> name;
};

// A failed lookup is not an error: the host text goes into the outbound as it stands, and the name
// is handed back so that the caller knows it is still unresolved.
HostAddress address_of(const std::string& host, uint16_t port, const Resolver& resolver) {
    auto r = resolve_ipv4(host, port, resolver);
    if (r) return {text::format_ipv4(*r), *r, std::nullopt};
    HostAddress out{host, std::nullopt, std::nullopt};
    if (!is_ip_literal(host)) out.name = host;
    return out;
}

}  // namespace

// A prefix match, so a variant with a suffix, such as "xtls-rprx-vision-udp443", counts as well.
bool is_vision_flow(std::string_view flow) { return flow.starts_with(kVisionFlow); }

// Network and security are compared without regard to ASCII case, encryption exactly. For example,
// ("tcp", "reality", "none") is carried and ("xhttp", "tls", "none") is not, but XHTTP with a
// VLESS encryption other than "none" is.
bool core_carries_vision(std::string_view net, std::string_view security,
                         std::string_view encryption) {
    const std::string n = text::to_lower_ascii(net);
    const std::string sec = text::to_lower_ascii(security);
    const bool raw = n == "tcp" || n == "raw";
    const bool secured = sec == "tls" || sec == "reality";
    // The VLESS encryption layer gives Vision its own record stream on any transport.
    return (raw && secured) || encryption != "none";
}

// Both conditions must hold: an empty or "none" security is still acceptable when VLESS encrypts
// by itself. Pass a finished form, since the answer depends on the security as written and not on
// what the transport asked for.
bool carries_in_clear(const OutboundForm& form) {
    const std::string sec = text::to_lower_ascii(form.security);
    return (sec.empty() || sec == "none") && form.encryption == "none";
}

namespace {

// Vision is written only where the core can carry it: elsewhere it refuses every request after
// its "tunneling request" line, and the rung would look alive while carrying nothing.
void settle_flow(OutboundForm& f) {
    // Reads f.security and f.encryption, so both must be filled in before this call. Only the
    // form's own flow is emptied; f.transport.flow keeps what was asked for.
    f.flow = f.transport.flow;
    if (is_vision_flow(f.flow) && !core_carries_vision(f.transport.net, f.security, f.encryption)) {
        f.flow.clear();
        f.vision_dropped = true;
    }
}

// main points into the parsed document, or at a static null value, so this struct must not outlive
// the document it came from.
struct RungServer {
    const json* main = nullptr;
    std::optional<std::string> server_name;
    std::optional<std::string> public_key;
};

RungServer rung_server(const json& doc) {
    static const json kNoServer = nullptr;
    RungServer r;
    const json* main_ptr = json_read::get_object(doc, "mainServer");
    // Never a null pointer, so users of the struct dereference it without a check even when
    // "mainServer" is missing.
    r.main = main_ptr ? main_ptr : &kNoServer;
    r.server_name = read_nonempty_string(*r.main, "serverName");
    r.public_key = read_nonempty_string(*r.main, "publicKey");
    return r;
}

// The document's top-level network, security and flow, defaulting to tcp, tls and Vision, are
// handed to parse_transports together with the main server. The entry at node_index then decides
// the form.
OutboundForm rung_form_of(const json& doc, const RungServer& server, uint16_t xray_port,
                          size_t node_index) {
    const json& main = *server.main;
    const std::string net = json_read::get_string(doc, "network").value_or("tcp");
    const std::string security = json_read::get_string(doc, "security").value_or("tls");
    const std::string flow = json_read::get_string(doc, "flow").value_or(std::string(kVisionFlow));
    const uint16_t xhttp_port = read_u16(main, "xhttpPort").value_or(0);
    const auto transports = parse_transports(main, xray_port, net, security, flow, xhttp_port);
    OutboundForm f;
    // Clamps the index: with three transports, index 7 picks entry 2. This relies on
    // parse_transports returning at least one entry, because size() - 1 would wrap on an empty
    // list.
    f.transport = transports[std::min(node_index, transports.size() - 1)];
    const Transport& t = f.transport;
    // Server and transport must both ask for REALITY. The server's own name is required even if
    // the transport brings one, and build_rung_outbound dereferences the name and key on the
    // strength of this flag. A missing "security" compares unequal and gives the TLS form.
    f.reality = json_read::get_string(main, "security") == std::optional<std::string>("reality") &&
                server.public_key && server.server_name && t.security == "reality";
    f.security = f.reality ? std::string("reality") : tls_form_security(t);
    f.encryption = "none";
    // Only XHTTP takes VLESS encryption here. The transport's own value wins, and the document's
    // "encryption" is consulted only when that value is "none"; for other kinds the document's
    // setting has no effect.
    if (t.kind == "xhttp") {
        f.encryption = t.encryption;
        if (f.encryption == "none") {
            if (auto doc_enc = json_read::get_string(doc, "encryption")) f.encryption = *doc_enc;
        }
    }
    settle_flow(f);
    return f;
}

}  // namespace

// Runs the same computation as build_rung_outbound, so the answer matches what would be written
// for the same index.
OutboundForm rung_outbound_form(const json& doc, uint16_t xray_port, size_t node_index) {
    return rung_form_of(doc, rung_server(doc), xray_port, node_index);
}

// Unlike a rung's node index, j is not clamped: past the end there is no relay to describe.
std::optional<OutboundForm> relay_outbound_form(const std::vector<ServerTransport>& relays, size_t j) {
    if (j >= relays.size()) return std::nullopt;
    const json& relay = relays[j].server;
    OutboundForm f;
    f.transport = relays[j].transport;
    const Transport& t = f.transport;
    const std::string reality_name = t.server_name ? *t.server_name : string_or_empty(relay, "serverName");
    // The name tested is the transport's own or, failing that, the relay's, so a transport that
    // brings its name needs none on the relay. The public key can come only from the relay.
    f.reality = !string_or_empty(relay, "publicKey").empty() && !reality_name.empty() &&
                t.security == "reality";
    f.security = f.reality ? std::string("reality") : tls_form_security(t);
    f.encryption = "none";
    settle_flow(f);
    return f;
}

// The transport's security field is not consulted. The network still matters: an XHTTP transport
// that asks for Vision ends up with an empty flow.
OutboundForm local_exit_form(const Transport& t) {
    OutboundForm f;
    f.transport = t;
    f.reality = true;
    f.security = "reality";
    f.encryption = "none";
    settle_flow(f);
    return f;
}

// Dials the numeric address it is given and looks nothing up; names appear only inside the stream
// settings. With dialer_proxy set, the connection is made through the outbound of that tag.
json build_rung_outbound(const json& doc, std::string_view vless_uuid,
                         std::string_view server_domain, const FingerprintTexts& fingerprint,
                         uint32_t server_ipv4, uint16_t xray_port, size_t node_index,
                         std::string_view tag, const std::optional<std::string>& dialer_proxy,
                         const json& mux) {
    const RungServer server = rung_server(doc);
    const OutboundForm f = rung_form_of(doc, server, xray_port, node_index);
    const Transport& t = f.transport;
    json stream;
    if (f.reality) {
        // f.reality is true only when the server has both a name and a public key, which the
        // dereferences here depend on.
        const std::string name = t.server_name ? *t.server_name : *server.server_name;
        stream = reality_stream(t, name, fingerprint.reality, *server.public_key,
                                string_or_empty(*server.main, "shortId"), socket_options(dialer_proxy));
    } else {
        // The TLS form presents server_domain, not the "serverName" used for REALITY.
        stream = tls_stream(t, server_domain, fingerprint.tls, socket_options(dialer_proxy));
    }
    json o = vless_frame(tag, text::format_ipv4(server_ipv4), t.port, vless_uuid, f.encryption,
                         f.flow, std::move(stream));
    o["mux"] = mux;
    return o;
}

// Works out the relay list anew on each call; a caller building several relays should pass the
// list itself.
std::optional<RelayOutbound> build_relay_outbound(const json& doc, std::string_view vless_uuid,
                                                  size_t j, std::string_view tag,
                                                  const FingerprintTexts& fingerprint,
                                                  const Resolver& resolver) {
    return build_relay_outbound(relay_transports(doc), vless_uuid, j, tag, fingerprint, resolver);
}

std::optional<RelayOutbound> build_relay_outbound(const std::vector<ServerTransport>& relays,
                                                  std::string_view vless_uuid, size_t j,
                                                  std::string_view tag,
                                                  const FingerprintTexts& fingerprint,
                                                  const Resolver& resolver) {
    // An empty form means j is past the end, so relays[j] may be indexed only after this check.
    const auto form = relay_outbound_form(relays, j);
    if (!form) return std::nullopt;
    const json& relay = relays[j].server;
    const Transport& t = relays[j].transport;
    auto host = read_nonempty_string(relay, "host");
    if (!host) return std::nullopt;
    // Used for the lookup only; the outbound dials the transport's port.
    const uint16_t port = read_u16(relay, "port").value_or(0);
    const std::string server_name = string_or_empty(relay, "serverName");
    const std::string public_key = string_or_empty(relay, "publicKey");
    const std::string short_id = string_or_empty(relay, "shortId");
    const auto domain = json_read::get_string(relay, "domain");

    HostAddress addr = address_of(*host, port, resolver);
    // Must follow the same choice as relay_outbound_form, whose reality flag vouches that this
    // name is not empty.
    const std::string reality_name = t.server_name ? *t.server_name : server_name;
    json stream;
    if (form->reality) {
        stream = reality_stream(t, reality_name, fingerprint.reality, public_key, short_id,
                                socket_options(std::nullopt));
    } else {
        // The certificate name is tried in order: "domain" if present, else "serverName", and the
        // host if the result is empty. A relay with only the host "r1.example" is asked for
        // "r1.example".
        std::string tls_name = domain ? *domain : server_name;
        if (tls_name.empty()) tls_name = *host;
        stream = tls_stream(t, tls_name, fingerprint.tls, socket_options(std::nullopt));
    }
    RelayOutbound out;
    out.outbound = vless_frame(tag, addr.address, t.port, vless_uuid, form->encryption, form->flow,
                               std::move(stream));
    out.ipv4 = addr.ipv4;
    out.name = std::move(addr.name);
    return out;
}

// A port of 0 counts as missing, like an empty host, key or name.
bool local_exit_configured(const json& doc) {
    const json* noloc = json_read::get_object(doc, "nolocServer");
    if (!noloc) return false;
    const auto port = read_u16(*noloc, "port");
    return read_nonempty_string(*noloc, "host") && port && *port != 0 &&
           read_nonempty_string(*noloc, "publicKey") && read_nonempty_string(*noloc, "serverName");
}

std::optional<LocalExit> build_local_exit(const json& doc, size_t transport_index,
                                          std::string_view vless_uuid,
                                          const FingerprintTexts& fingerprint,
                                          const Resolver& resolver) {
    // This check covers the same four fields read below, which is why their optionals are
    // dereferenced without further tests. Loosening it means adding tests here.
    if (!local_exit_configured(doc)) return std::nullopt;
    const json* noloc = json_read::get_object(doc, "nolocServer");
    auto host = read_nonempty_string(*noloc, "host");
    auto port = read_u16(*noloc, "port");
    auto public_key = read_nonempty_string(*noloc, "publicKey");
    auto server_name = read_nonempty_string(*noloc, "serverName");
    const std::string short_id = string_or_empty(*noloc, "shortId");
    const std::string flow =
        json_read::get_string(*noloc, "flow").value_or(std::string(kVisionFlow));
    const uint16_t xhttp_port = read_u16(*noloc, "xhttpPort").value_or(0);

    // "tcp" and "reality" are fixed defaults here; the document's top-level network and security
    // do not reach the local exit.
    const auto transports = parse_transports(*noloc, *port, "tcp", "reality", flow, xhttp_port);
    const Transport& t = transports[std::min(transport_index, transports.size() - 1)];
    HostAddress addr = address_of(*host, *port, resolver);
    json stream = reality_stream(t, *server_name, fingerprint.reality, *public_key, short_id,
                                 socket_options(std::nullopt));
    const OutboundForm form = local_exit_form(t);
    LocalExit out;
    out.outbound = vless_frame("proxy-noloc", addr.address, t.port, vless_uuid, form.encryption,
                               form.flow, std::move(stream));
    out.address = addr.address;
    out.ipv4 = addr.ipv4;
    out.name = std::move(addr.name);
    return out;
}

void bind_outbound_to_uplink(json& outbound, const std::optional<Uplink>& uplink) {
    if (!uplink) return;
    if (auto a = text::parse_ipv4(uplink->address)) {
        const bool unspecified = *a == std::array<uint8_t, 4>{0, 0, 0, 0};
        const bool loopback = (*a)[0] == 127;
        if (!unspecified && !loopback) outbound["sendThrough"] = uplink->address;
    }
    if (uplink->device.empty()) return;
    const std::string lower = text::to_lower_ascii(uplink->device);
    // Matches anywhere in the lowercased name, so "utun3" is caught by "tun". Binding to a tunnel
    // device would send the core's own traffic back into a tunnel. "sendThrough" may already be
    // set when this returns.
    for (std::string_view bad : {"tun", "wintun", "tap-", "pelbux", "utun"}) {
        if (lower.find(bad) != std::string::npos) return;
    }
    json sockopt = json::object();
    sockopt["interface"] = uplink->device;
    sockopt["mark"] = 255;
    // TLS, REALITY or XHTTP settings already stored here would be lost, so bind before adding
    // stream settings.
    outbound["streamSettings"] = json{{"sockopt", std::move(sockopt)}};
}

// The accounts share one password, so only the user name tells the probes apart. A rung_count of 2
// gives the credentials' user, "probe-0" and "probe-1"; 0 leaves just the first.
json build_probe_inbound(const ProbeCredentials& credentials, size_t rung_count) {
    json accounts = json::array();
    auto account = [&](std::string user) {
        json a = json::object();
        a["user"] = std::move(user);
        a["pass"] = credentials.password;
        accounts.push_back(std::move(a));
    };
    account(credentials.user);
    for (size_t i = 0; i < rung_count; ++i) account("probe-" + std::to_string(i));
    json settings = json::object();
    settings["accounts"] = std::move(accounts);
    // The core's HTTP proxy inbound, not its SOCKS one: only the former listens on a Unix socket.
    json in = json::object();
    in["tag"] = "probe-in";
    in["listen"] = credentials.socket + std::string(kSocketModeSuffix);
    in["protocol"] = "http";
    in["settings"] = std::move(settings);
    return in;
}

}  // namespace pelbux::config
