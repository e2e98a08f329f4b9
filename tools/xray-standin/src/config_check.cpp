// Top level, inbounds and outbounds of the configuration check.
#include <algorithm>
#include <set>

#include <openssl/evp.h>

#include "common/text.hpp"
#include "config.hpp"
#include "config_json.hpp"

namespace pelbux::standin {
namespace {

using nlohmann::json;
using cj::fail;

bool is_ip_literal(const std::string& s) { return parse_ip(s).has_value(); }

// True for an empty text as well, since all_of finds nothing to reject, so callers check the
// length themselves. The cast to unsigned char is needed because isxdigit has undefined behaviour
// for a negative char.
bool is_hex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The core maps short texts onto ids of its own, and otherwise wants a UUID.
bool valid_user_id(const std::string& id) {
    if (id.empty()) return false;
    // The dashed form has groups of 8-4-4-4-12 digits, which puts the dashes at offsets 8, 13, 18
    // and 23. A dash anywhere else, or another character at one of those offsets, fails the first
    // test; the remaining 32 positions must be hex digits.
    if (id.size() == 36) {
        for (size_t i = 0; i < id.size(); ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (id[i] == '-')) return false;
            if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
        }
        return true;
    }
    // 32 characters are taken as a UUID without dashes and must all be hex.
    if (id.size() == 32) return is_hex(id);
    // What is left is the short text form of 1 to 30 characters, with no limit on which
    // characters. Lengths 31, 33 to 35 and above 36 are therefore refused.
    return id.size() <= 30;
}

bool valid_fingerprint(const std::string& fp) {
    // The empty text is in the set, so an outbound that gives no fingerprint passes, because
    // callers turn a missing key into "".
    static const std::set<std::string> kPresets = {
        "", "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq",
        "random", "randomized", "randomizednoalpn"};
    std::string f = text::to_lower_ascii(fp);
    if (kPresets.count(f)) return true;
    // The core's named client hellos, such as hellochrome_120 or hellosafari_16_0.
    if (!text::starts_with(f, "hello") || f.size() == 5) return false;
    // Only the part after "hello" is tested, and f is already in lower case. "HelloChrome_120"
    // becomes "hellochrome_120", whose tail "chrome_120" passes, while a tail with a dash or a
    // space does not. The shape is all that is checked, so an invented name of this form passes
    // too.
    return std::all_of(f.begin() + 5, f.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
    });
}

bool valid_public_key(const std::string& key) {
    // 32 bytes in unpadded URL-safe base64 are 43 characters.
    if (key.size() != 43) return false;
    std::string std_b64 = key;
    // Rewrites the URL-safe alphabet to the standard one that EVP_DecodeBlock reads. A "+" or "/"
    // already in the input fails the isalnum test, so a key in the standard alphabet is refused
    // rather than silently accepted.
    for (char& c : std_b64) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    // The decoder wants a length that is a multiple of four: 43 characters and one "=" make 44,
    // which decode to 44 / 4 * 3 = 33 bytes, well within the 64 byte buffer.
    std_b64 += "=";
    unsigned char out[64];
    int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(std_b64.data()),
                            static_cast<int>(std_b64.size()));
    return n == 33;  // DecodeBlock counts the padding byte too
}

// Without a "sniffing" object the defaults of Inbound stay: sniffing off and no overrides.
void check_sniffing(const json& in, Inbound& ib, const std::string& where) {
    const json* s = cj::object(in, "sniffing", where);
    if (!s) return;
    ib.sniff = cj::boolean(*s, "enabled", where + ": sniffing").value_or(false);
    ib.route_only = cj::boolean(*s, "routeOnly", where + ": sniffing").value_or(false);
    // Read for its type check alone; the value is dropped, but a non-boolean still fails the
    // configuration.
    cj::boolean(*s, "metadataOnly", where + ": sniffing");
    for (const auto& d : cj::text_list(*s, "destOverride", where + ": sniffing").value_or(std::vector<std::string>{})) {
        if (d != "http" && d != "tls" && d != "quic" && d != "fakedns" && d != "fakedns+others")
            fail(where + ": unknown sniffing protocol: " + d);
        ib.dest_override.push_back(d);
    }
}

// Builds one inbound or throws ConfigError through fail. The index serves only the message for an
// entry that is not an object, which has no tag to be named by.
Inbound check_inbound(const json& in, size_t index) {
    std::string where = "infra/conf: failed to build inbound handler";
    if (!in.is_object()) fail(where + " #" + std::to_string(index) + ": not an object");
    Inbound ib;
    ib.tag = cj::text(in, "tag", where).value_or("");
    // From here on every message names the tag, so the tag has to be read before the other keys.
    if (!ib.tag.empty()) where += " for tag " + ib.tag;
    ib.protocol = cj::text(in, "protocol", where).value_or("");
    ib.listen = cj::text(in, "listen", where).value_or("0.0.0.0");
    if (!ib.listen.empty() && ib.listen.front() == '/') {
        // infra/conf/xray.go: an absolute path is a Unix socket, with a permission after a comma
        // (transport/internet/system_listener.go parses it when it listens; a port is ignored).
        ib.socket_path = ib.listen;
        // Splits at the first comma: "/run/in.sock,0660" gives the path "/run/in.sock" and the
        // mode 0660, which is 432 in decimal. Without a comma socket_mode stays unset, which a
        // reader can tell apart from a mode of 0.
        if (const size_t comma = ib.listen.find(','); comma != std::string::npos) {
            ib.socket_path = ib.listen.substr(0, comma);
            const std::string perm = ib.listen.substr(comma + 1);
            if (perm.empty() || perm.size() > 11 || perm.find_first_not_of("01234567") != std::string::npos)
                fail(where + ": failed to parse permission: " + perm);
            // The test above leaves only octal digits, at least one of them, so stoul cannot throw
            // for text that is not a number.
            ib.socket_mode = static_cast<uint32_t>(std::stoul(perm, nullptr, 8));
        }
    } else if (!is_ip_literal(ib.listen)) {
        fail(where + ": unable to listen on domain address: " + ib.listen);
    }
    // A missing port becomes 0. Whether 0 is acceptable depends on the protocol, so the branches
    // below decide: tun never looks at it, the others refuse it unless they listen on a Unix
    // socket.
    ib.port = cj::port(in, "port", where).value_or(0);
    const bool on_socket = !ib.socket_path.empty();
    const json* settings = cj::object(in, "settings", where);
    // A missing "settings" is treated as an empty object, so every reader below falls back to its
    // default. The variable must live as long as st, which may refer to it.
    json empty = json::object();
    const json& st = settings ? *settings : empty;
    if (ib.protocol == "tun") {
        ib.tun_name = cj::text(st, "name", where).value_or("xray0");
        // Linux interface names hold at most 15 bytes plus the terminating zero, and may contain
        // neither a slash nor white space.
        if (ib.tun_name.empty() || ib.tun_name.size() > 15 || ib.tun_name.find('/') != std::string::npos ||
            ib.tun_name.find(' ') != std::string::npos)
            fail(where + ": invalid tun name: " + ib.tun_name);
        auto mtu = cj::integer(st, "MTU", where).value_or(1500);
        // Tested while still 64 bits wide, so a huge number cannot wrap into the valid range when
        // it is narrowed to int.
        if (mtu < 576 || mtu > 65535) fail(where + ": invalid MTU: " + std::to_string(mtu));
        ib.mtu = static_cast<int>(mtu);
    } else if (ib.protocol == "dokodemo-door") {
        if (ib.port == 0 && !on_socket) fail(where + ": invalid port: 0");
        ib.forward_address = cj::text(st, "address", where).value_or("");
        if (ib.forward_address.empty()) fail(where + ": dokodemo-door: empty address");
        // A forward port of 0 is let through here, unlike the listening port.
        ib.forward_port = cj::port(st, "port", where).value_or(0);
        // When "network" is absent, the TCP-only default of Inbound stays in place.
        if (auto net = cj::text(st, "network", where)) {
            auto n = parse_network_list(*net);
            if (!n) fail(where + ": " + n.error());
            ib.networks = *n;
        }
    } else if (ib.protocol == "http") {
        if (ib.port == 0 && !on_socket) fail(where + ": invalid port: 0");
        ib.networks = NetworkSet{true, false, true};
        if (const json* accounts = cj::array(st, "accounts", where)) {
            for (const auto& a : *accounts) {
                if (!a.is_object()) fail(where + ": http: account is not an object");
                ib.accounts.push_back({cj::text(a, "user", where).value_or(""), cj::text(a, "pass", where).value_or("")});
            }
        }
        // HTTP has no "auth" key here: listing at least one account is what turns the password
        // check on. The SOCKS branch takes it from "auth" instead, whatever accounts are listed.
        ib.password_auth = !ib.accounts.empty();
        cj::boolean(st, "allowTransparent", where);
        cj::integer(st, "userLevel", where);
    } else if (ib.protocol == "socks") {
        if (ib.port == 0 && !on_socket) fail(where + ": invalid port: 0");
        std::string auth = cj::text(st, "auth", where).value_or("noauth");
        if (auth != "noauth" && auth != "password") fail(where + ": socks: unknown auth method: " + auth);
        ib.password_auth = auth == "password";
        if (const json* accounts = cj::array(st, "accounts", where)) {
            for (const auto& a : *accounts) {
                if (!a.is_object()) fail(where + ": socks: account is not an object");
                ib.accounts.push_back({cj::text(a, "user", where).value_or(""), cj::text(a, "pass", where).value_or("")});
            }
        }
        // Checked for type only; networks keeps its TCP-only default whatever this says.
        cj::boolean(st, "udp", where);
        if (auto ip = cj::text(st, "ip", where); ip && !is_ip_literal(*ip)) fail(where + ": socks: invalid ip: " + *ip);
    } else if (ib.protocol.empty()) {
        fail(where + ": missing protocol");
    } else {
        fail(where + ": unknown inbound protocol (the stand-in core serves tun, dokodemo-door, socks and http): " + ib.protocol);
    }
    // Runs for every protocol that got this far, tun included.
    check_sniffing(in, ib, where);
    return ib;
}

// Stores nothing in the outbound: mux settings are only validated. The defaults 8 and 16 lie
// inside the accepted range of -1 to 1024, so missing keys pass.
void check_mux(const json& ob, const std::string& where) {
    const json* mux = cj::object(ob, "mux", where);
    if (!mux) return;
    cj::boolean(*mux, "enabled", where + ": mux");
    auto conc = cj::integer(*mux, "concurrency", where + ": mux").value_or(8);
    if (conc < -1 || conc > 1024) fail(where + ": mux: invalid concurrency: " + std::to_string(conc));
    auto xconc = cj::integer(*mux, "xudpConcurrency", where + ": mux").value_or(16);
    if (xconc < -1 || xconc > 1024) fail(where + ": mux: invalid xudpConcurrency: " + std::to_string(xconc));
    if (auto x = cj::text(*mux, "xudpProxyUDP443", where + ": mux"); x && *x != "reject" && *x != "allow" && *x != "skip")
        fail(where + ": mux: unknown xudpProxyUDP443: " + *x);
}

// Fills the transport part of an outbound that check_outbound has begun. Without "streamSettings"
// the defaults of Outbound stay, among them the xhttp mode "auto" and path "/".
void check_stream(const json& ob, Outbound& o, const std::string& where) {
    const json* ss = cj::object(ob, "streamSettings", where);
    if (!ss) return;
    std::string w = where + ": streamSettings";
    o.network = cj::text(*ss, "network", w).value_or("");
    static const std::set<std::string> kNetworks = {"", "tcp", "raw", "xhttp", "splithttp", "ws", "grpc", "httpupgrade", "kcp", "mkcp"};
    if (!kNetworks.count(o.network)) fail(w + ": unknown transport protocol: " + o.network);
    o.security = cj::text(*ss, "security", w).value_or("");
    // Called only for security "tls"; it captures o and w by reference and writes the server name
    // straight into the outbound.
    auto check_tls = [&](const json& tls) {
        o.server_name = cj::text(tls, "serverName", w + ": tlsSettings").value_or("");
        cj::boolean(tls, "allowInsecure", w + ": tlsSettings");
        auto fp = cj::text(tls, "fingerprint", w + ": tlsSettings").value_or("");
        // "unsafe" is Go's own hello, which only the TLS form may send
        // (infra/conf/transport_internet.go, TLSConfig.Build).
        if (text::to_lower_ascii(fp) != "unsafe" && !valid_fingerprint(fp))
            fail(w + ": tlsSettings: unknown \"fingerprint\": " + fp);
    };
    const bool tls_like = o.security == "tls" || o.security == "reality";
    // Under REALITY a "tlsSettings" of the wrong type is still an error, but its content is not
    // examined. With any other security both sections are ignored, even when they are malformed.
    const json* tls = tls_like ? cj::object(*ss, "tlsSettings", w) : nullptr;
    const json* r = o.security == "reality" ? cj::object(*ss, "realitySettings", w) : nullptr;
    if (o.security == "tls") {
        if (tls) check_tls(*tls);
    } else if (o.security == "reality") {
        // Also when "tlsSettings" is there: the core does not fall back to TLS.
        if (!r) fail(w + ": REALITY: Empty \"realitySettings\".");
        std::string rw = w + ": realitySettings";
        o.server_name = cj::text(*r, "serverName", rw).value_or("");
        auto fp = cj::text(*r, "fingerprint", rw).value_or("");
        // REALITY refuses Go's own hello by both its names (REALITYConfig.Build).
        const std::string lower_fp = text::to_lower_ascii(fp);
        // Must come before valid_fingerprint, which would accept "hellogolang" as a well-formed
        // hello name. The comparison uses the lower-case copy, so "HelloGolang" is caught too,
        // while the message shows the text as written.
        if (lower_fp == "unsafe" || lower_fp == "hellogolang") fail(rw + ": invalid \"fingerprint\": " + fp);
        if (!valid_fingerprint(fp)) fail(rw + ": unknown \"fingerprint\": " + fp);
        auto key = cj::text(*r, "publicKey", rw).value_or("");
        if (!valid_public_key(key)) fail(rw + ": invalid \"publicKey\": " + key);
        auto sid = cj::text(*r, "shortId", rw).value_or("");
        // At most 8 bytes in hex, so an even number of digits up to 16. An empty or missing id
        // passes, "ab12" passes, and "abc" fails for its odd length.
        if (sid.size() > 16 || sid.size() % 2 != 0 || !is_hex(sid)) fail(rw + ": invalid \"shortId\": " + sid);
        cj::text(*r, "spiderX", rw);
    } else if (o.security != "" && o.security != "none") {
        fail(w + ": unknown security type: " + o.security);
    }
    // Read whatever "network" says, so a faulty xhttp section fails an outbound with another
    // transport too.
    if (const json* xh = cj::object(*ss, "xhttpSettings", w)) {
        std::string xw = w + ": xhttpSettings";
        o.xhttp_host = cj::text(*xh, "host", xw).value_or("");
        o.xhttp_path = cj::text(*xh, "path", xw).value_or("/");
        auto mode = cj::text(*xh, "mode", xw).value_or("auto");
        if (mode != "auto" && mode != "packet-up" && mode != "stream-up" && mode != "stream-one")
            fail(xw + ": unsupported mode: " + mode);
        o.xhttp_mode = mode;
        if (auto pad = cj::text(*xh, "xPaddingBytes", xw)) {
            // This r hides the realitySettings pointer of the same name. Exactly one range is
            // wanted, so a list of several is refused even though the parser takes it.
            auto r = parse_port_list(*pad);  // the same "from-to" form
            if (!r || r->size() != 1) fail(xw + ": invalid xPaddingBytes: " + *pad);
        }
    }
    if (const json* so = cj::object(*ss, "sockopt", w)) {
        std::string sw = w + ": sockopt";
        // The mark stays unset when the key is missing, which keeps "no mark" distinct from a mark
        // of 0. The range test comes before the narrowing, as 4294967296 would otherwise turn into
        // 0.
        if (auto mark = cj::integer(*so, "mark", sw)) {
            if (*mark < 0 || *mark > 0xFFFFFFFFLL) fail(sw + ": invalid mark");
            o.sockopt.mark = static_cast<uint32_t>(*mark);
        }
        o.sockopt.interface = cj::text(*so, "interface", sw).value_or("");
        if (o.sockopt.interface.size() > 15) fail(sw + ": invalid interface: " + o.sockopt.interface);
        // Reads a count that defaults to 0 and must fit a non-negative int; the key goes into the
        // message, so one lambda serves all four options.
        auto nonneg = [&](const char* key) {
            auto v = cj::integer(*so, key, sw).value_or(0);
            if (v < 0 || v > 0x7FFFFFFF) fail(sw + ": invalid " + key);
            return static_cast<int>(v);
        };
        o.sockopt.keep_alive_idle = nonneg("tcpKeepAliveIdle");
        o.sockopt.keep_alive_interval = nonneg("tcpKeepAliveInterval");
        o.sockopt.user_timeout_ms = nonneg("tcpUserTimeout");
        o.sockopt.max_seg = nonneg("tcpMaxSeg");
        o.sockopt.dialer_proxy = cj::text(*so, "dialerProxy", sw).value_or("");
    }
}

// Follows the same plan as check_inbound: tag first for the messages, then the settings of the
// protocol, then the parts common to all protocols.
Outbound check_outbound(const json& ob, size_t index) {
    std::string where = "infra/conf: failed to build outbound handler";
    if (!ob.is_object()) fail(where + " #" + std::to_string(index) + ": not an object");
    Outbound o;
    o.tag = cj::text(ob, "tag", where).value_or("");
    if (!o.tag.empty()) where += " for tag " + o.tag;
    o.protocol = cj::text(ob, "protocol", where).value_or("");
    if (auto st = cj::text(ob, "sendThrough", where)) {
        if (!is_ip_literal(*st)) fail(where + ": unable to send through: " + *st);
        o.send_through = *st;
    }
    const json* settings = cj::object(ob, "settings", where);
    json empty = json::object();
    const json& st = settings ? *settings : empty;
    if (o.protocol == "vless") {
        const json* vnext = cj::array(st, "vnext", where);
        if (!vnext || vnext->empty()) fail(where + ": VLESS settings: empty \"vnext\"");
        // Only the first server, and below only its first user, is read and checked; further
        // entries are ignored.
        const json& server = (*vnext)[0];
        if (!server.is_object()) fail(where + ": VLESS settings: server is not an object");
        o.address = cj::text(server, "address", where).value_or("");
        if (o.address.empty()) fail(where + ": VLESS settings: empty server address");
        o.port = cj::port(server, "port", where).value_or(0);
        if (o.port == 0) fail(where + ": VLESS settings: invalid port 0");
        const json* users = cj::array(server, "users", where);
        if (!users || users->empty()) fail(where + ": VLESS settings: empty \"users\"");
        const json& u = (*users)[0];
        if (!u.is_object()) fail(where + ": VLESS users: user is not an object");
        o.user_id = cj::text(u, "id", where).value_or("");
        // Unlike most messages here, this one does not repeat the refused value, so the user id
        // stays out of the error text.
        if (!valid_user_id(o.user_id)) fail(where + ": VLESS users: invalid UUID");
        o.flow = cj::text(u, "flow", where).value_or("");
        if (o.flow != "" && o.flow != "xtls-rprx-vision" && o.flow != "xtls-rprx-vision-udp443")
            fail(where + ": VLESS users: \"flow\" doesn't support \"" + o.flow + "\" in this version");
        auto enc = cj::text(u, "encryption", where).value_or("");
        // A missing "encryption" arrives as "" and is refused, so the key has to be written out
        // even for "none". For the ML-KEM form only the prefix is checked.
        if (enc != "none" && !text::starts_with(enc, "mlkem768x25519plus."))
            fail(where + ": VLESS users: please add/set \"encryption\":\"none\" for every user");
        o.encryption = enc;
    } else if (o.protocol == "socks") {
        const json* servers = cj::array(st, "servers", where);
        if (!servers || servers->empty()) fail(where + ": socks: 0 server");
        // No object test is needed: the readers find no keys in a value that is not an object, so
        // it ends as an empty server address.
        const json& server = (*servers)[0];
        o.address = cj::text(server, "address", where).value_or("");
        if (o.address.empty()) fail(where + ": socks: empty server address");
        o.port = cj::port(server, "port", where).value_or(0);
        if (o.port == 0) fail(where + ": socks: invalid port 0");
        // Users are optional for SOCKS; without them the name and password stay empty.
        if (const json* users = cj::array(server, "users", where); users && !users->empty()) {
            o.user_id = cj::text((*users)[0], "user", where).value_or("");
            o.pass = cj::text((*users)[0], "pass", where).value_or("");
        }
    } else if (o.protocol == "freedom") {
        o.domain_strategy = cj::text(st, "domainStrategy", where).value_or("AsIs");
        static const std::set<std::string> kStrategies = {
            "AsIs", "UseIP", "UseIPv4", "UseIPv6", "UseIPv4v6", "UseIPv6v4",
            "ForceIP", "ForceIPv4", "ForceIPv6", "ForceIPv4v6", "ForceIPv6v4"};
        if (!kStrategies.count(o.domain_strategy)) fail(where + ": freedom: unsupported domain strategy: " + o.domain_strategy);
    } else if (o.protocol == "blackhole" || o.protocol == "dns") {
        // nothing to check
    } else if (o.protocol.empty()) {
        fail(where + ": missing protocol");
    } else {
        fail(where + ": unknown outbound protocol (the stand-in core serves vless, freedom, socks, blackhole and dns): " + o.protocol);
    }
    // Applied to every protocol, so a bad "streamSettings" or "mux" also fails a blackhole or dns
    // outbound.
    check_stream(ob, o, where);
    check_mux(ob, where);
    return o;
}

}  // namespace

// Returns the first match, or null when there is none. check_config refuses repeated non-empty
// tags, so such a tag has one match at most; an empty tag would find the first untagged outbound.
// The pointer refers into the vector and dangles once outbounds is changed or the Config is
// destroyed.
const Outbound* Config::outbound(const std::string& tag) const {
    for (const auto& o : outbounds)
        if (o.tag == tag) return &o;
    return nullptr;
}

const Balancer* Config::balancer(const std::string& tag) const {
    for (const auto& b : balancers)
        if (b.tag == tag) return &b;
    return nullptr;
}

// The helpers report the first problem by throwing ConfigError, which is turned into the error
// result here. The half-filled Config is local to the try block, so a caller gets either a
// complete configuration or a text. Exceptions of other types are not caught.
Result<Config, std::string> check_config(const json& doc) {
    try {
        if (!doc.is_object()) fail("infra/conf: the configuration is not a JSON object");
        Config cfg;
        // The log section is only validated; the level is not kept in the Config.
        if (const json* log = cj::object(doc, "log", "infra/conf: log")) {
            auto level = cj::text(*log, "loglevel", "infra/conf: log").value_or("warning");
            if (level != "debug" && level != "info" && level != "warning" && level != "error" && level != "none")
                fail("infra/conf: log: unknown log level: " + level);
        }
        if (const json* api = cj::object(doc, "api", "infra/conf: api")) {
            cfg.api_tag = cj::text(*api, "tag", "infra/conf: api").value_or("");
            // An "api" object therefore has to carry a tag, which leaves an empty api_tag to mean
            // that there is no such section.
            if (cfg.api_tag.empty()) fail("infra/conf: API tag can't be empty");
            static const std::set<std::string> kServices = {
                "HandlerService", "LoggerService", "StatsService", "RoutingService",
                "ReflectionService", "ObservatoryService"};
            // The core drops a service name it does not know without a word.
            cj::text_list(*api, "services", "infra/conf: api");
        }
        const json* inbounds = cj::array(doc, "inbounds", "infra/conf");
        std::set<std::string> seen;
        if (inbounds) {
            for (size_t i = 0; i < inbounds->size(); ++i) {
                Inbound ib = check_inbound((*inbounds)[i], i);
                // Untagged inbounds may repeat, since an empty tag is never put into the set.
                if (!ib.tag.empty() && !seen.insert(ib.tag).second)
                    fail("app/proxyman/inbound: existing tag found: " + ib.tag);
                cfg.inbounds.push_back(std::move(ib));
            }
        }
        const json* outbounds = cj::array(doc, "outbounds", "infra/conf");
        // At least one is required because the first outbound is the default one. Inbounds, by
        // contrast, may be missing altogether.
        if (!outbounds || outbounds->empty()) fail("infra/conf: no outbound configured");
        // Starting afresh lets an inbound and an outbound share a tag; uniqueness holds within
        // each list only.
        seen.clear();
        for (size_t i = 0; i < outbounds->size(); ++i) {
            Outbound o = check_outbound((*outbounds)[i], i);
            if (!o.tag.empty() && !seen.insert(o.tag).second)
                fail("app/proxyman/outbound: existing tag found: " + o.tag);
            cfg.outbounds.push_back(std::move(o));
        }
        if (const json* dns = cj::object(doc, "dns", "infra/conf: dns")) check_dns(*dns, cfg);
        if (const json* routing = cj::object(doc, "routing", "infra/conf: routing")) check_routing(*routing, cfg);
        // Has to come last: tags can refer to each other across sections, so they can be matched
        // only when all the lists are filled.
        check_references(cfg);
        return cfg;
    } catch (const ConfigError& e) {
        return unexpected(e.text);
    }
}

}  // namespace pelbux::standin
