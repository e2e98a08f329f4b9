#include "dialer.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <openssl/sha.h>

#include "common/text.hpp"
#include "dns_outbound.hpp"
#include "log.hpp"
#include "net.hpp"
#include "tls_stream.hpp"

namespace pelbux::standin {
namespace {

DialResult failed(std::string text, bool reset = false) { return DialResult{-1, reset, std::move(text)}; }

// The address the kernel would send from towards ip:port (a connected UDP socket sends nothing).
std::string local_endpoint_towards(const std::string& ip, uint16_t port) {
    std::string out = "0.0.0.0:0";
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return out;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) == 1 &&
        ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in me{};
        socklen_t len = sizeof me;
        char buf[INET_ADDRSTRLEN] = {};
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
            ::inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf)) {
            // The kernel gives a connected datagram socket a port of its own; a TCP socket
            // would get another, as arbitrary.
            out = std::string(buf) + ":" + std::to_string(ntohs(me.sin_port));
        }
    }
    ::close(s);
    return out;
}

// The scripted behaviour of an outbound for its own hop; nothing means "dial for real".
std::optional<DialResult> scripted(Core& core, const std::string& tag, const std::string& hop) {
    OutboundBehaviour b = core.script.behaviour(tag);
    switch (b.kind) {
        case OutboundBehaviour::Kind::Ok:
            return std::nullopt;
        case OutboundBehaviour::Kind::Delay:
            std::this_thread::sleep_for(std::chrono::milliseconds(b.delay_ms));
            return std::nullopt;
        case OutboundBehaviour::Kind::Silent:
            std::this_thread::sleep_for(std::chrono::milliseconds(core.script.dial_timeout_ms));
            return failed("dial tcp " + hop + ": i/o timeout");
        case OutboundBehaviour::Kind::Refuse:
            return failed("dial tcp " + hop + ": connect: connection refused");
        case OutboundBehaviour::Kind::Reset: {
            // The connection is made and then reset while the handshake reads: Go's net.OpError
            // of the read names both ends ("read tcp LOCAL->REMOTE: read: ..."), and no
            // "dial tcp", which only a failed connect prints.
            const size_t colon = hop.rfind(':');
            const std::string local = local_endpoint_towards(
                hop.substr(0, colon), static_cast<uint16_t>(std::stoi(hop.substr(colon + 1))));
            return failed("read tcp " + local + "->" + hop + ": read: connection reset by peer", true);
        }
    }
    return std::nullopt;
}

std::optional<std::string> address_of(Core& core, const std::string& host) {
    if (text::parse_ipv4(host)) return host;
    return core_lookup(core, host);
}

// XHTTP's mode as its dialer settles it (transport/internet/splithttp/dialer.go): "auto" is
// packet-up, stream-one under REALITY; the dial line names the settled mode.
std::string xhttp_mode(const Outbound& o) {
    if (o.xhttp_mode.empty() || o.xhttp_mode == "auto") return o.security == "reality" ? "stream-one" : "packet-up";
    return o.xhttp_mode;
}

DialResult tcp_hop(Core& core, const Outbound& o, const std::string& ip, uint16_t port, const std::string& sid) {
    std::string hop = ip + ":" + std::to_string(port);
    if (o.network == "xhttp" || o.network == "splithttp") {
        // The core's XHTTP transport announces its dial in a line of its own (the hop below is
        // still plain TLS here).
        const std::string host = o.xhttp_host.empty() ? o.server_name : o.xhttp_host;
        log_info(sid + " transport/internet/splithttp: XHTTP is dialing to tcp:" + hop + ", mode " +
                 xhttp_mode(o) + ", HTTP version 2, host " + host);
    } else {
        log_info(sid + " transport/internet/tcp: dialing TCP to tcp:" + hop);
    }
    if (auto s = scripted(core, o.tag, hop)) return *s;
    DialOptions opts{o.sockopt, o.send_through, core.script.dial_timeout_ms};
    auto fd = tcp_connect(ip, port, opts);
    if (!fd) return failed(fd.error().text, fd.error().text.find("reset by peer") != std::string::npos);
    return DialResult{*fd, false, {}};
}

// The first hop of a proxy outbound: straight TCP, or through its dialer proxy.
DialResult first_hop(Core& core, const Outbound& o, const std::string& sid, int depth) {
    std::optional<std::string> ip = address_of(core, o.address);
    if (!ip) return failed("transport/internet: failed to lookup ip for domain " + o.address);
    if (o.sockopt.dialer_proxy.empty()) return tcp_hop(core, o, *ip, o.port, sid);
    log_info(sid + " transport/internet: dialing tcp:" + *ip + ":" + std::to_string(o.port) + " through dialer proxy " +
             o.sockopt.dialer_proxy);
    DialResult inner = dial(core, o.sockopt.dialer_proxy, Destination{*ip, o.port}, sid, depth + 1);
    if (!inner.ok()) {
        // The relay runs as an outbound of its own on a pipe (transport/internet/dialer.go,
        // redirect: go h.Dispatch(...)), so its failure is logged by its handler, once per try
        // of the node (app/proxyman/outbound/handler.go):
        //   err := errors.New("failed to process outbound traffic").Base(err)
        //   errors.LogInfo(ctx, err.Error())
        // and the node's own handshake sees its pipe closed.
        if (!inner.error.empty())
            log_info(sid + " app/proxyman/outbound: app/proxyman/outbound: failed to process outbound traffic > " +
                     inner.error);
        return failed("io: read/write on closed pipe");
    }
    if (auto s = scripted(core, o.tag, *ip + ":" + std::to_string(o.port))) {
        ::close(inner.fd);
        return *s;
    }
    return inner;
}

std::string address_block(const Destination& d, bool vless) {
    std::string out;
    out += static_cast<char>(d.port >> 8);
    out += static_cast<char>(d.port & 0xFF);
    if (auto v4 = text::parse_ipv4(d.host)) {
        out += '\x01';
        out.append(reinterpret_cast<const char*>(v4->data()), 4);
    } else {
        out += vless ? '\x02' : '\x03';
        out += static_cast<char>(d.host.size());
        out += d.host;
    }
    return out;
}

// The VLESS outbound's connection to its server: the hop and the TLS handshake, tried up to five
// times as the core's outbound does, with growing pauses between. A failure after the last try
// carries the last error in the core's bracketed retry form.
bool is_xhttp(const Outbound& o) { return o.network == "xhttp" || o.network == "splithttp"; }

// XHTTP's dial returns at once; a connection that fails is only logged by the HTTP request that
// carries it (transport/internet/splithttp/client.go):
//   errors.LogInfoInner(ctx, err, "failed to "+method+" "+url)
// GET for the download of packet-up and stream-up, the upload's POST for stream-one; "auto" is
// packet-up, stream-one under REALITY (dialer.go).
std::string xhttp_failure_line(const Outbound& o, const std::string& error) {
    const std::string method = xhttp_mode(o) == "stream-one" ? "POST" : "GET";
    const std::string host = o.xhttp_host.empty() ? o.server_name : o.xhttp_host;
    std::string path = o.xhttp_path.empty() || o.xhttp_path[0] != '/' ? "/" + o.xhttp_path : o.xhttp_path;
    if (path.back() != '/') path += '/';
    // The request goes to the path plus the session's id; the line names the base URL.
    static std::atomic<uint64_t> session{0x5a17};
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(session.fetch_add(0x9e3779b1)));
    const std::string url = "https://" + host + path;
    const std::string verb = method == "POST" ? "Post" : "Get";
    return "transport/internet/splithttp: failed to " + method + " " + url + " > " + verb + " \"" + url + id +
           "\": " + error;
}

// One try of the connection to the outbound's server: the hop, then the TLS handshake (or the
// scripted certificate mismatch). `handshake_text` gives the line for a failed handshake.
template <class Text>
DialResult connect_once(Core& core, const Outbound& o, const std::string& sid, int depth, Text handshake_text) {
    DialResult hop = first_hop(core, o, sid, depth);
    if (!hop.ok()) return hop;
    std::string sni = o.server_name.empty() ? o.address : o.server_name;
    if (auto cert = core.script.behaviour(o.tag).cert_names; !cert.empty()) {
        ::close(hop.fd);
        return failed("tls: failed to verify certificate: x509: certificate is valid for " + cert + ", not " + sni);
    }
    auto tls = tls_client(hop.fd, sni, core.script.dial_timeout_ms);
    if (tls) return DialResult{*tls, false, {}};
    return failed(handshake_text(tls.error()), tls.error().find("reset by peer") != std::string::npos);
}

DialResult vless_connection(Core& core, const Outbound& o, const std::string& via, const std::string& sid, int depth) {
    if (is_xhttp(o)) {
        // No retry: the VLESS outbound goes on with a connection whose requests failed.
        DialResult hop = connect_once(core, o, sid, depth, [](const std::string& e) { return e; });
        if (hop.ok()) return hop;
        log_info(sid + " " + xhttp_failure_line(o, hop.error));
        hop.xhttp_failed = true;
        return hop;
    }
    constexpr int kAttempts = 5;
    DialResult last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt - 1)));
        DialResult hop = connect_once(core, o, sid, depth, [&via](const std::string& e) {
            return "transport/internet/tls: failed to handshake with " + via + " > " + e;
        });
        if (hop.ok()) return hop;
        last = std::move(hop);
    }
    last.error = "proxy/vless/outbound: failed to find an available destination > common/retry: [" + last.error +
                 "] > common/retry: all retry attempts failed";
    return last;
}

// Vision needs the TLS or REALITY record layer straight on the connection (or VLESS's own
// encryption): the core looks for it only after it has announced the request, and refuses each
// request on any other stream (proxy/vless/outbound/outbound.go, Handler.Process).
bool vision_refused(const Outbound& o) {
    if (!text::starts_with(o.flow, "xtls-rprx-vision") || o.encryption != "none") return false;
    const std::string net = text::to_lower_ascii(o.network);
    const std::string sec = text::to_lower_ascii(o.security);
    const bool raw = net.empty() || net == "tcp" || net == "raw";
    return !(raw && (sec == "tls" || sec == "reality"));
}

DialResult dial_vless(Core& core, const Outbound& o, const Destination& dest, const std::string& sid, int depth) {
    std::string via = (text::parse_ipv4(o.address) ? o.address : address_of(core, o.address).value_or(o.address)) + ":" +
                      std::to_string(o.port);
    DialResult conn = vless_connection(core, o, via, sid, depth);
    if (conn.xhttp_failed) {
        // proxy/vless/outbound/outbound.go still prints its request line; nothing follows (the
        // request carries nothing), and the client's connection ends.
        log_info(sid + " proxy/vless/outbound: tunneling request to " + dest.text() + " via " + via);
        return failed("");
    }
    if (!conn.ok()) return conn;
    int fd = conn.fd;
    if (vision_refused(o)) {
        log_info(sid + " proxy/vless/outbound: tunneling request to " + dest.text() + " via " + via);
        ::close(fd);
        return failed("proxy/vless/outbound: XTLS only supports TLS and REALITY directly for now.");
    }
    // VLESS request: version 0, the user id, no add-ons, command 1 (TCP), then the target.
    std::string header(1, '\0');
    header += vless_id_bytes(o.user_id);
    header += '\0';
    header += '\x01';
    std::string addr = address_block(dest, true);
    header += addr;
    if (dest.host.size() > 255 || !write_all(fd, header)) {
        ::close(fd);
        return failed("proxy/vless/encoding: failed to write request header to " + via);
    }
    log_info(sid + " proxy/vless/outbound: tunneling request to " + dest.text() + " via " + via);
    unsigned char resp[2];
    if (!read_exact(fd, resp, 2, core.script.dial_timeout_ms) || resp[0] != 0) {
        ::close(fd);
        return failed("proxy/vless/encoding: failed to read response header from " + via + " > EOF");
    }
    std::string addons(resp[1], '\0');
    if (resp[1] > 0 && !read_exact(fd, addons.data(), addons.size(), core.script.dial_timeout_ms)) {
        ::close(fd);
        return failed("proxy/vless/encoding: failed to read response add-ons from " + via);
    }
    return DialResult{fd, false, {}};
}

DialResult dial_socks(Core& core, const Outbound& o, const Destination& dest, const std::string& sid, int depth) {
    DialResult hop = first_hop(core, o, sid, depth);
    if (!hop.ok()) return hop;
    int fd = hop.fd;
    std::string via = o.address + ":" + std::to_string(o.port);
    auto fail_close = [&](const std::string& why) {
        ::close(fd);
        return failed("proxy/socks: failed to establish connection to " + via + " > " + why);
    };
    bool auth = !o.user_id.empty() || !o.pass.empty();
    std::string greet = auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
    unsigned char r2[2];
    int t = core.script.dial_timeout_ms;
    if (!write_all(fd, greet) || !read_exact(fd, r2, 2, t)) return fail_close("EOF");
    if (r2[0] != 5 || r2[1] != (auth ? 2 : 0)) return fail_close("server rejected the authentication method");
    if (auth) {
        std::string a = "\x01";
        a += static_cast<char>(o.user_id.size());
        a += o.user_id;
        a += static_cast<char>(o.pass.size());
        a += o.pass;
        if (!write_all(fd, a) || !read_exact(fd, r2, 2, t)) return fail_close("EOF");
        if (r2[1] != 0) return fail_close("server rejects account");
    }
    std::string req("\x05\x01\x00", 3);
    std::string addr = address_block(dest, false);
    req += addr.substr(2) + addr.substr(0, 2);  // SOCKS puts the port after the address
    if (!write_all(fd, req)) return fail_close("EOF");
    unsigned char head[4];
    if (!read_exact(fd, head, 4, t)) return fail_close("EOF");
    if (head[1] != 0) return fail_close("server rejects request: " + std::to_string(head[1]));
    size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
    if (head[3] == 3) {
        unsigned char len;
        if (!read_exact(fd, &len, 1, t)) return fail_close("EOF");
        rest = static_cast<size_t>(len) + 2;
    }
    std::string skip(rest, '\0');
    if (rest == 0 || !read_exact(fd, skip.data(), rest, t)) return fail_close("bad reply");
    // The core's SOCKS outbound prints no line of its own for a request it carried.
    return DialResult{fd, false, {}};
}

DialResult dial_freedom(Core& core, const Outbound& o, const Destination& dest, const std::string& sid) {
    log_info(sid + " proxy/freedom: opening connection to " + dest.text());
    std::optional<std::string> ip = address_of(core, dest.host);
    if (!ip) return failed("proxy/freedom: failed to lookup ip for domain " + dest.host);
    DialResult r = tcp_hop(core, o, *ip, dest.port, sid);
    if (r.ok()) log_info(sid + " proxy/freedom: connection opened to " + dest.text());
    return r;
}

}  // namespace

std::string vless_id_bytes(const std::string& id) {
    std::string hex;
    for (char c : id)
        if (c != '-') hex += c;
    std::string out;
    if ((id.size() == 36 || id.size() == 32) && hex.size() == 32) {
        for (size_t i = 0; i < 32; i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    }
    std::string input(16, '\0');
    input += id;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

DialResult dial(Core& core, const std::string& tag, const Destination& dest, const std::string& sid, int depth) {
    const Outbound* o = core.cfg.outbound(tag);
    if (!o) return failed("app/dispatcher: outbound " + tag + " not found");
    if (depth > 8) return failed("transport/internet: dialer proxy chain too long");
    if (o->protocol == "vless") return dial_vless(core, *o, dest, sid, depth);
    if (o->protocol == "socks") return dial_socks(core, *o, dest, sid, depth);
    if (o->protocol == "freedom") return dial_freedom(core, *o, dest, sid);
    if (o->protocol == "dns") return dns_outbound(core, dest, sid);
    log_info(sid + " proxy/blackhole: dropped connection to " + dest.text());
    return failed("");
}

}  // namespace pelbux::standin
