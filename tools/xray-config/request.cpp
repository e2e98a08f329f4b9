/*
 * Turns one parsed JSON document into the typed inputs the configuration builders take, or into an
 * error text for the command line to print. Small helpers each read one kind of value and return
 * it or a message. The three public readers call them in a fixed order and return at the first
 * failure, so a request with several faults reports just the earliest one read. The summary reader
 * runs the tunnel reader first and adds its own keys, while the tunnel and phone readers share the
 * uplink and socket helpers. Nothing is kept between calls.
 */
#include "request.hpp"

#include <map>

#include "common/json_read.hpp"
#include "common/text.hpp"

namespace pelbux::tool {
namespace {

using json_read::get_string;

// Callers supply the wording after "must be", so key xray_port with "an integer" gives: request
// key "xray_port" must be an integer.
std::string missing(std::string_view key, std::string_view what) {
    return "request key \"" + std::string(key) + "\" must be " + std::string(what);
}

Result<std::string, std::string> need_string(const json& obj, std::string_view key) {
    auto s = get_string(obj, key);
    if (!s) return unexpected(missing(key, "a text"));
    return *s;
}

Result<uint16_t, std::string> need_port(const json& obj, std::string_view key) {
    auto p = json_read::get_port(obj, key);
    if (!p) return unexpected(missing(key, "an integer"));
    return *p;
}

// Text that cannot be read and text that does not parse end in the same message, because the parse
// runs only when there is a text. The result is the packed 32-bit form, unlike the phone address,
// which goes through parse_ipv4.
Result<uint32_t, std::string> need_ipv4(const json& obj, std::string_view key) {
    auto s = get_string(obj, key);
    auto a = s ? text::parse_ipv4_u32(*s) : std::nullopt;
    if (!a) return unexpected(missing(key, "a dotted IPv4 text"));
    return *a;
}

// A text or null (or absent); any other type is an error.
Result<std::optional<std::string>, std::string> text_or_null(const json& obj, std::string_view key) {
    // There are three outcomes: an error, success holding no text, and success holding a text.
    // Callers must test the outer Result before looking at the inner optional.
    const json* v = json_read::member(obj, key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return unexpected(missing(key, "a text or null"));
    return std::optional<std::string>(v->get<std::string>());
}

// Absent or null means no uplink and is a success. Anything else must yield both texts, so a
// device without an address is refused rather than half filled.
Result<std::optional<Uplink>, std::string> read_uplink(const json& req) {
    const json* v = json_read::member(req, "uplink");
    if (!v || v->is_null()) return std::optional<Uplink>{};
    auto device = get_string(*v, "device");
    auto address = get_string(*v, "address");
    if (!device || !address) return unexpected(missing("uplink", "{\"device\",\"address\"} or null"));
    return std::optional<Uplink>(Uplink{*device, *address});
}

// The core's two sockets: "api_socket" and "probe_socket" (texts), each defaulting to the run
// directory's. An "api_port" from before the core left the network is still accepted (it must
// be a port number) and means nothing now.
Result<config::CoreSockets, std::string> read_sockets(const json& req) {
    if (json_read::member(req, "api_port")) {
        if (auto p = need_port(req, "api_port"); !p) return unexpected(p.error());
    }
    // Starting from the defaults lets the loop overwrite just the paths the request gives; a null
    // or absent key leaves its default standing.
    config::CoreSockets sockets = config::default_core_sockets();
    // Each key is paired with a pointer into the local sockets value, so writing through field
    // changes what is returned. The first pair spells out its type because the second, a bare
    // braced list, takes its type from it.
    for (auto [key, field] : {std::pair<std::string_view, std::string*>{"api_socket", &sockets.api},
                              {"probe_socket", &sockets.probe}}) {
        auto t = text_or_null(req, key);
        if (!t) return unexpected(t.error());
        if (*t) {
            // The emptiness test has to come first, since front() on an empty string is undefined.
            // "/run/a.sock" passes, while "a.sock" and "" are refused.
            if (t->value().empty() || t->value().front() != '/')
                return unexpected(missing(key, "an absolute path"));
            *field = **t;
        }
    }
    return sockets;
}

// The sign is tested before the cast because -1 as size_t would become a huge index. No upper
// bound is applied here.
std::optional<size_t> index_of(const json& v) {
    auto i = json_read::as_int(v);
    if (!i || *i < 0) return std::nullopt;
    return static_cast<size_t>(*i);
}

// Accepts exactly two non-negative integers, relay first: [0,2] gives relay 0 and node 2, while
// [0], [0,1,2] and [-1,0] give nothing.
std::optional<config::Rung> read_rung(const json& v) {
    if (!v.is_array() || v.size() != 2) return std::nullopt;
    auto relay = index_of(v[0]);
    auto node = index_of(v[1]);
    if (!relay || !node) return std::nullopt;
    return config::Rung{*relay, *node};
}

}  // namespace

Result<TunnelRequest, std::string> read_tunnel_request(const json& req) {
    if (!req.is_object()) return unexpected(std::string("the request must be a JSON object"));
    TunnelRequest out;
    auto& in = out.inputs;
    auto ip = need_ipv4(req, "server_ipv4");
    if (!ip) return unexpected(ip.error());
    in.server_ipv4 = *ip;
    auto xray_port = need_port(req, "xray_port");
    if (!xray_port) return unexpected(xray_port.error());
    in.xray_port = *xray_port;
    for (auto [key, field] : {std::pair{"vless_uuid", &in.vless_uuid}, std::pair{"server_domain", &in.server_domain},
                              std::pair{"tun_name", &in.tun_name}}) {
        auto s = need_string(req, key);
        if (!s) return unexpected(s.error());
        *field = *s;
    }
    auto cc = text_or_null(req, "connect_config");
    if (!cc) return unexpected(cc.error());
    in.connect_config = *cc;
    auto uplink = read_uplink(req);
    if (!uplink) return unexpected(uplink.error());
    in.uplink = *uplink;

    const json* ladder = json_read::get_array(req, "ladder");
    if (!ladder || ladder->empty()) return unexpected(missing("ladder", "a non-empty list of [relay,node] pairs"));
    // The request's order is kept in the ladder, and a single bad entry refuses the whole request
    // instead of being skipped.
    for (const auto& e : *ladder) {
        auto r = read_rung(e);
        if (!r) return unexpected(missing("ladder", "a non-empty list of [relay,node] pairs"));
        in.ladder.push_back(*r);
    }
    auto sockets = read_sockets(req);
    if (!sockets) return unexpected(sockets.error());
    in.sockets = *sockets;

    // A missing selection, a missing rung and a malformed rung all fall through to one error. Past
    // that check sel cannot be null, which is what makes the later *sel reads valid. The rung is
    // not compared with the ladder here.
    const json* sel = json_read::get_object(req, "selection");
    const json* rung = sel ? json_read::member(*sel, "rung") : nullptr;
    auto selected = rung ? read_rung(*rung) : std::nullopt;
    if (!selected) return unexpected(missing("selection", "{\"rung\":[relay,node],...}"));
    in.selection.rung = *selected;
    // Optional key: when it is absent, the field keeps the value it had when the inputs were
    // constructed. The same goes for both "off" switches.
    if (const json* t = json_read::member(*sel, "local_exit_transport")) {
        auto i = index_of(*t);
        if (!i) return unexpected(missing("selection.local_exit_transport", "a non-negative integer"));
        in.selection.local_exit_transport = *i;
    }
    if (const json* off = json_read::member(*sel, "local_exit_off")) {
        if (!off->is_boolean()) return unexpected(missing("selection.local_exit_off", "a boolean"));
        in.selection.local_exit_off = off->get<bool>();
    }

    // A fingerprint can only have been read through a non-null fp, so the check on it also covers
    // the *fp reads below.
    const json* fp = json_read::get_object(req, "tls_fingerprint");
    auto fingerprint = fp ? get_string(*fp, "fingerprint") : std::nullopt;
    if (!fingerprint) return unexpected(missing("tls_fingerprint", "{\"fingerprint\",\"canary\",\"off\"}"));
    in.tls_fingerprint.fingerprint = *fingerprint;
    auto canary = text_or_null(*fp, "canary");
    if (!canary) return unexpected(canary.error());
    in.tls_fingerprint.canary = *canary;
    if (const json* off = json_read::member(*fp, "off")) {
        if (!off->is_boolean()) return unexpected(missing("tls_fingerprint.off", "a boolean"));
        in.tls_fingerprint.off = off->get<bool>();
    }

    auto password = text_or_null(req, "probe_password");
    if (!password) return unexpected(password.error());
    out.probe_password = *password;

    // An absent key leaves the resolver unset, whereas an empty object creates one with an empty
    // table. Null is refused here, unlike for the optional texts.
    if (const json* resolve = json_read::member(req, "resolve")) {
        if (!resolve->is_object()) return unexpected(missing("resolve", "an object of host -> IPv4 or null"));
        std::map<std::string, std::optional<uint32_t>, std::less<>> table;
        for (auto it = resolve->begin(); it != resolve->end(); ++it) {
            // A null host is stored as an entry without an address, which keeps it distinct from a
            // host the table does not list at all.
            if (it->is_null()) {
                table.emplace(it.key(), std::nullopt);
                continue;
            }
            auto a = it->is_string() ? text::parse_ipv4_u32(it->get<std::string>()) : std::nullopt;
            if (!a) return unexpected(missing("resolve." + it.key(), "a dotted IPv4 text or null"));
            table.emplace(it.key(), *a);
        }
        out.resolver.emplace(std::move(table));
    }
    return out;
}

Result<PhoneRequest, std::string> read_phone_request(const json& req) {
    if (!req.is_object()) return unexpected(std::string("the request must be a JSON object"));
    PhoneRequest out;
    const json* phone = json_read::get_object(req, "phone");
    if (!phone) return unexpected(missing("phone", "{\"username\",\"password\",\"ipv4\",\"port\"}"));
    auto user = text_or_null(*phone, "username");
    auto pass = text_or_null(*phone, "password");
    if (!user || !pass) return unexpected(missing("phone.username/password", "texts"));
    // Null or absent credentials become empty strings; only a value of another type was refused
    // above.
    out.phone.username = user->value_or("");
    out.phone.password = pass->value_or("");
    auto ipv4 = get_string(*phone, "ipv4");
    auto octets = ipv4 ? text::parse_ipv4(*ipv4) : std::nullopt;
    if (!octets) return unexpected(missing("phone.ipv4", "a dotted IPv4 text"));
    out.phone.ipv4 = *octets;
    auto port = need_port(*phone, "port");
    if (!port) return unexpected(port.error());
    out.phone.port = *port;
    auto tun = need_string(req, "tun_name");
    if (!tun) return unexpected(tun.error());
    out.tun_name = *tun;
    auto uplink = read_uplink(req);
    if (!uplink) return unexpected(uplink.error());
    out.uplink = *uplink;
    auto sockets = read_sockets(req);
    if (!sockets) return unexpected(sockets.error());
    out.sockets = *sockets;
    auto password = text_or_null(req, "probe_password");
    if (!password) return unexpected(password.error());
    out.probe_password = *password;
    return out;
}

Result<SummaryRequest, std::string> read_summary_request(const json& req) {
    auto tunnel = read_tunnel_request(req);
    if (!tunnel) return unexpected(tunnel.error());
    // The initialisers follow the field order of SummaryRequest: tunnel, server_host,
    // config_source, version. The last three are placeholders filled below, and tunnel is moved
    // from, so later code must use out.tunnel.
    SummaryRequest out{std::move(*tunnel), "", std::nullopt, ""};
    auto host = need_string(req, "server_host");
    if (!host) return unexpected(host.error());
    out.server_host = *host;
    auto source = text_or_null(req, "config_source");
    if (!source) return unexpected(source.error());
    out.config_source = *source;
    auto version = need_string(req, "version");
    if (!version) return unexpected(version.error());
    out.version = *version;
    return out;
}

}  // namespace pelbux::tool
