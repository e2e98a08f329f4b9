/*
 * Accepts client connections on the configured listeners, learns where each one wants to go, and
 * hands it to one shared path that routes, dials and relays. The start function binds all sockets
 * first and then gives each listener a detached accept thread, which in turn starts one detached
 * session thread per connection. A session speaks its protocol's handshake, or none for a fixed
 * destination, and ends in serve_connection. The threads share the Core by pointer, and it and its
 * inbound list must outlive them all. A session closes the client itself when the handshake fails;
 * after that the descriptor belongs to serve_connection.
 */
#include "inbounds.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <cstring>
#include <thread>

#include "api.hpp"
#include "common/text.hpp"
#include "dialer.hpp"
#include "log.hpp"
#include "net.hpp"

namespace pelbux::standin {
namespace {

// Given to each handshake read separately, so it bounds one wait and not the handshake as a whole.
constexpr int kHandshakeTimeoutMs = 10000;

std::string peer_text(const sockaddr_in& sa) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Reads the address and port that follow the SOCKS address type, consuming exactly their bytes so
// that the client's payload stays in the socket. False covers a failed read, an empty name and an
// unserved type alike, and the caller then closes without a reply. dest is set only on success.
bool read_socks_address(int fd, unsigned char atyp, Destination& dest) {
    if (atyp == 1) {
        unsigned char a[6];
        if (!read_exact(fd, a, 6, kHandshakeTimeoutMs)) return false;
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, a, buf, sizeof buf);
        dest.host = buf;
        // The port arrives high byte first: 0x01 0xBB gives 256 + 187 = 443.
        dest.port = static_cast<uint16_t>((a[4] << 8) | a[5]);
        return true;
    }
    if (atyp == 3) {
        // One length byte limits a name to 255 bytes, so it needs no further size check.
        unsigned char len;
        if (!read_exact(fd, &len, 1, kHandshakeTimeoutMs) || len == 0) return false;
        std::string host(len, '\0');
        unsigned char p[2];
        if (!read_exact(fd, host.data(), len, kHandshakeTimeoutMs) || !read_exact(fd, p, 2, kHandshakeTimeoutMs)) return false;
        dest.host = host;
        dest.port = static_cast<uint16_t>((p[0] << 8) | p[1]);
        return true;
    }
    return false;  // IPv6 destinations are not served
}

// Runs the SOCKS5 steps in their fixed order: method choice, optional login, request, reply, then
// the common path. Each step reads only its own bytes, because whatever the client sends after the
// request has to be left for the relay.
void socks_session(Core* core, const Inbound* ib, int fd, std::string peer) {
    std::string sid = new_session_id();
    unsigned char head[2];
    if (!read_exact(fd, head, 2, kHandshakeTimeoutMs) || head[0] != 5) {
        ::close(fd);
        return;
    }
    std::string methods(head[1], '\0');
    if (!read_exact(fd, methods.data(), methods.size(), kHandshakeTimeoutMs)) {
        ::close(fd);
        return;
    }
    // Method 2 is the username and password login, 0 is no authentication. Exactly one is
    // acceptable per inbound, so a client offering only 0 is turned away when password_auth is
    // set.
    char want = ib->password_auth ? 2 : 0;
    if (methods.find(want) == std::string::npos) {
        write_all(fd, std::string("\x05\xFF", 2));
        log_info(sid + " proxy/socks: failed to read request > proxy/socks: no matching auth method from " + peer);
        ::close(fd);
        return;
    }
    // Adding want as a char appends one byte even when it is zero; as part of a C string literal
    // the zero would end the text and the reply would be one byte short.
    write_all(fd, std::string("\x05") + want);
    std::string user;
    if (ib->password_auth) {
        unsigned char v[2];
        std::string pass;
        bool ok = read_exact(fd, v, 2, kHandshakeTimeoutMs);
        if (ok) {
            user.resize(v[1]);
            ok = read_exact(fd, user.data(), user.size(), kHandshakeTimeoutMs);
        }
        unsigned char plen = 0;
        // Once ok is false no further read is tried, so a broken login ends in the same refusal as
        // a wrong password.
        ok = ok && read_exact(fd, &plen, 1, kHandshakeTimeoutMs);
        if (ok) {
            pass.resize(plen);
            ok = read_exact(fd, pass.data(), pass.size(), kHandshakeTimeoutMs);
        }
        bool known = ok && std::any_of(ib->accounts.begin(), ib->accounts.end(),
                                       [&](const Account& a) { return a.user == user && a.pass == pass; });
        if (!known) {
            write_all(fd, std::string("\x01\x01", 2));
            log_info(sid + " proxy/socks: failed to read request from " + peer + " > proxy/socks: invalid username or password");
            ::close(fd);
            return;
        }
        // The length is given explicitly because the status byte is zero and would otherwise be
        // cut off.
        write_all(fd, std::string("\x01\x00", 2));
    }
    unsigned char req[4];
    Destination dest;
    if (!read_exact(fd, req, 4, kHandshakeTimeoutMs) || req[0] != 5 || !read_socks_address(fd, req[3], dest)) {
        ::close(fd);
        return;
    }
    // Only command 1, CONNECT, is served; others get reply code 7, command not supported. The test
    // comes after the address was read, so the whole request has been consumed before the socket
    // is closed.
    if (req[1] != 1) {
        write_all(fd, std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        ::close(fd);
        return;
    }
    // The core answers the request at once and dials afterwards: a failed dial shows as a
    // connection that ends (or is reset) without an answer from the target.
    write_all(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    serve_connection(*core, *ib, fd, dest, user, peer, {}, {});
}

// The HTTP proxy inbound (proxy/http/server.go): one request head; with accounts, a Basic login
// of one of them or "407 Proxy Authentication Required" and the end; a CONNECT is answered
// "200 Connection established" at once and the dial follows, as the core does. Plain proxy
// requests are not served.
std::optional<std::string> basic_user(const std::string& head, const Inbound& ib) {
    // The search runs on a lower-cased copy because header names ignore case, while the value is
    // cut from head at the same offsets: Base64 is case-sensitive, and ASCII lowering keeps every
    // position.
    const std::string lower = text::to_lower_ascii(head);
    const std::string key = "\r\nproxy-authorization:";
    const size_t at = lower.find(key);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = head.find("\r\n", at + key.size());
    std::string value(text::trim(head.substr(at + key.size(), end - at - key.size())));
    if (text::to_lower_ascii(value.substr(0, 6)) != "basic ") return std::nullopt;
    const std::string b64(text::trim(value.substr(6)));
    // Decoding yields three bytes for every four characters, so a buffer as long as the input is
    // large enough.
    std::string plain(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(plain.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0 || b64.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes. For "dTo=" it returns 3, and the one
    // "=" brings the length down to 2, leaving "u:". Without this step a padded password would
    // carry trailing zero bytes and match no account.
    size_t len = static_cast<size_t>(n);
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && len > 0; --i) --len;  // the padding's bytes
    plain.resize(len);
    // Split at the first colon: a password may contain colons, a user name may not.
    const size_t colon = plain.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string user = plain.substr(0, colon), pass = plain.substr(colon + 1);
    const bool known = std::any_of(ib.accounts.begin(), ib.accounts.end(),
                                   [&](const Account& a) { return a.user == user && a.pass == pass; });
    return known ? std::optional<std::string>(user) : std::nullopt;
}

void http_session(Core* core, const Inbound* ib, int fd, std::string peer) {
    std::string sid = new_session_id();
    std::string head;
    // The head is read one byte at a time so that nothing past the blank line is taken from the
    // socket. A larger read could swallow the first tunnel bytes, which would then never reach the
    // target, since serve_connection is called with no first bytes.
    char c;
    // A head is at most what the core's reader buffers (bufio's 4096 bytes go a long way).
    while (head.size() < 16384 && !text::ends_with(head, "\r\n\r\n")) {
        if (!wait_readable(fd, kHandshakeTimeoutMs) || ::read(fd, &c, 1) != 1) {
            log_info(sid + " proxy/http: failed to read http request > EOF");
            ::close(fd);
            return;
        }
        head += c;
    }
    std::string user;
    // Here the account list itself decides whether a login is needed, not password_auth as in the
    // SOCKS session. Without accounts user stays empty.
    if (!ib->accounts.empty()) {
        auto known = basic_user(head, *ib);
        if (!known) {
            write_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n");
            ::close(fd);
            return;
        }
        user = *known;
    }
    // For "CONNECT example.com:443 HTTP/1.1" the spaces are at 7 and 23, so the target is the 15
    // characters from 8. With no space at all, sp1 + 1 wraps to 0, both searches fail, the target
    // is empty and the request is refused below.
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1);
    const std::string target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    // The last colon separates the port, so colons within an IPv6 literal stay in the host part.
    const size_t colon = target.rfind(':');
    if (text::to_lower_ascii(method) != "connect" || colon == std::string::npos || colon == 0) {
        log_info(sid + " proxy/http: the stand-in serves CONNECT only: " + method);
        ::close(fd);
        return;
    }
    Destination dest;
    dest.host = target.substr(0, colon);
    const std::string port_text = target.substr(colon + 1);
    // Length and digits are checked before std::stoi, which would throw on empty or non-numeric
    // text. Five digits always fit an int, and 65536 to 99999 are refused by the last test.
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port_text) > 65535) {
        log_info(sid + " proxy/http: malformed proxy host: " + target);
        ::close(fd);
        return;
    }
    dest.port = static_cast<uint16_t>(std::stoi(port_text));
    write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    serve_connection(*core, *ib, fd, dest, user, peer, {}, {});
}

// No handshake takes place: the destination comes from the inbound's configuration, and every byte
// the client sends is payload.
void dokodemo_session(Core* core, const Inbound* ib, int fd, std::string peer) {
    Destination dest{ib->forward_address, ib->forward_port};
    serve_connection(*core, *ib, fd, dest, {}, peer, {}, {});
}

// Serves one listening socket until accept fails for a reason that waiting or retrying cannot
// cure. Each session gets its own thread, so a slow handshake does not hold up other clients.
void accept_loop(Core* core, const Inbound* ib, int lfd) {
    while (true) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                // When descriptors run out the pending connection stays queued and accept fails
                // again at once; the pause keeps the loop from spinning until a session frees one.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        // A Unix socket's peer reads as the core's wrapper gives it: the unspecified address.
        std::string peer = ss.ss_family == AF_INET ? peer_text(reinterpret_cast<const sockaddr_in&>(ss)) : "0.0.0.0:0";
        // The last branch takes whatever is neither socks nor http, which relies on
        // start_listening_inbounds admitting only the three known protocols.
        if (ib->protocol == "socks") std::thread(socks_session, core, ib, fd, peer).detach();
        else if (ib->protocol == "http") std::thread(http_session, core, ib, fd, peer).detach();
        else std::thread(dokodemo_session, core, ib, fd, peer).detach();
    }
}

// Requires a known method at the very start, so that other traffic containing "host:" is not taken
// for HTTP. The newline in the search key ties the match to the start of a header line. "Host:
// example.com:8080" gives "example.com".
std::string http_host(const std::string& b) {
    static const char* kMethods[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "CONNECT ", "PATCH "};
    if (std::none_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return text::starts_with(b, m); }))
        return {};
    std::string lower = text::to_lower_ascii(b);
    auto pos = lower.find("\nhost:");
    if (pos == std::string::npos) return {};
    pos += 6;
    auto end = lower.find_first_of("\r\n", pos);
    std::string host(text::trim(b.substr(pos, end == std::string::npos ? std::string::npos : end - pos)));
    // A "]" marks a bracketed IPv6 literal, whose inner colons must not be mistaken for the one
    // before a port.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
    return host;
}

// Walks the ClientHello by its length fields up to the server_name extension. The input may end
// anywhere, so each length is checked against the buffer before it is read, and a truncated
// message gives an empty result.
std::string tls_sni(const std::string& b) {
    // char may be signed; without the cast a length byte of 0x80 or more would turn negative and
    // move pos backwards.
    auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() < 43 || u(0) != 0x16 || u(5) != 0x01) return {};
    size_t pos = 43;  // record header 5, handshake header 4, version 2, random 32
    if (pos >= b.size()) return {};
    pos += 1 + u(pos);  // session id
    if (pos + 2 > b.size()) return {};
    pos += 2 + ((u(pos) << 8) | u(pos + 1));  // cipher suites
    if (pos >= b.size()) return {};
    pos += 1 + u(pos);  // compression methods
    if (pos + 2 > b.size()) return {};
    // The end declared by the message, which may lie beyond the bytes at hand; the loop therefore
    // tests both limits.
    size_t ext_end = pos + 2 + ((u(pos) << 8) | u(pos + 1));
    pos += 2;
    while (pos + 4 <= b.size() && pos + 4 <= ext_end) {
        size_t type = (u(pos) << 8) | u(pos + 1), len = (u(pos + 2) << 8) | u(pos + 3);
        pos += 4;
        // Extension 0 is server_name. Its data starts with a two-byte list length, a name type and
        // a two-byte name length, hence the 5; type 0 is a host name. Length bytes 0x00 0x0B
        // select the 11 characters of "example.com".
        if (type == 0 && pos + 5 <= b.size()) {
            size_t name_len = (u(pos + 3) << 8) | u(pos + 4);
            if (u(pos + 2) == 0 && pos + 5 + name_len <= b.size()) return b.substr(pos + 5, name_len);
            return {};
        }
        pos += len;
    }
    return {};
}

}  // namespace

// Tries only the protocols named in dest_override. HTTP goes first, and an empty result falls
// through to TLS.
std::string sniff_domain(const std::string& first, const std::vector<std::string>& dest_override) {
    auto wants = [&](const char* p) { return std::find(dest_override.begin(), dest_override.end(), p) != dest_override.end(); };
    if (wants("http")) {
        if (auto h = http_host(first); !h.empty()) return h;
    }
    if (wants("tls")) return tls_sni(first);
    return {};
}

void serve_connection(Core& core, const Inbound& ib, int client, const Destination& dest, const std::string& user,
                      const std::string& peer, const std::string& first_bytes, const std::string& sniffed) {
    // A new id, so these lines carry a different one from any the handshake logged.
    std::string sid = new_session_id();
    RouteContext ctx{ib.tag, user, dest, false, sniffed};
    // The sniffed name serves routing and the log only; the dial below still goes to dest.
    RouteResult route = core.router.route(ctx);
    std::string target = dest.text();
    if (!sniffed.empty() && sniffed != dest.host) target += " (sniffed " + sniffed + ")";
    log_info(sid + " from " + peer + " accepted " + target + " [" + ib.tag + " >> " + route.outbound_tag + "] by " +
             route.via + (user.empty() ? "" : " email: " + user));
    if (!sniffed.empty()) log_info(sid + " app/dispatcher: sniffed domain: " + sniffed);
    // app/dispatcher/default.go, routedDispatch, once per request:
    //   errors.LogInfo(ctx, "taking detour [", outTag, "] for [", destination, "]")
    //   errors.LogInfo(ctx, "default route for ", destination)
    if (route.via == "default")
        log_info(sid + " app/dispatcher: default route for " + dest.text());
    else
        log_info(sid + " app/dispatcher: taking detour [" + route.outbound_tag + "] for [" + dest.text() + "]");
    // Traffic routed to the API tag is answered within the process, so this test has to come
    // before the dial.
    if (!core.cfg.api_tag.empty() && route.outbound_tag == core.cfg.api_tag) {
        api_serve(core, client, sid);
        return;
    }
    DialResult out = dial(core, route.outbound_tag, dest, sid);
    if (!out.ok()) {
        if (!out.error.empty())
            log_info(sid + " app/dispatcher: failed to process outbound traffic > " + route.outbound_tag + ": " + out.error);
        // The client sees the kind of failure the dial reported: a reset or an ordinary end of
        // connection.
        if (out.reset) close_with_reset(client);
        else ::close(client);
        return;
    }
    // These bytes have already left the client's socket, so the relay cannot see them; they must
    // be sent before it starts to keep the stream in order.
    if (!first_bytes.empty() && !write_all(out.fd, first_bytes)) {
        ::close(out.fd);
        ::close(client);
        return;
    }
    relay(client, out.fd);
}

Result<void, std::string> start_listening_inbounds(Core& core) {
    // Holds pointers into core.cfg.inbounds that the accept threads keep using, so that list must
    // not change once the threads run.
    std::vector<std::pair<const Inbound*, int>> bound;
    // Start is all or nothing: one failed bind closes every socket bound so far.
    auto fail = [&](std::string why) -> Result<void, std::string> {
        for (auto& b : bound) ::close(b.second);
        return unexpected(std::move(why));
    };
    for (const auto& ib : core.cfg.inbounds) {
        if (ib.protocol != "socks" && ib.protocol != "dokodemo-door" && ib.protocol != "http") continue;
        if (!ib.socket_path.empty()) {
            // app/proxyman/inbound/always.go: a socket listener only for a proxy that serves the
            // "unix" network; the core's SOCKS inbound does not, so it starts without one.
            if (!ib.networks.unix_socket) continue;
            auto fd = unix_listen(ib.socket_path, ib.socket_mode);
            if (!fd) return fail("app/proxyman/inbound: failed to listen Unix Domain Socket on " + ib.socket_path + " > " + fd.error());
            bound.emplace_back(&ib, *fd);
            continue;
        }
        if (!ib.networks.tcp) continue;
        auto fd = tcp_listen(ib.listen, ib.port);
        if (!fd) return fail("app/proxyman/inbound: failed to listen TCP on " + std::to_string(ib.port) + " > " + fd.error());
        bound.emplace_back(&ib, *fd);
    }
    // Threads start only after every bind has succeeded, so a failed start never leaves a listener
    // serving or logged as listening.
    for (auto& [ib, fd] : bound) {
        if (!ib->socket_path.empty())
            log_info("app/proxyman/inbound: listening Unix Domain Socket on " + ib->socket_path + " [" + ib->tag + "]");
        else
            log_info("app/proxyman/inbound: listening TCP on " + ib->listen + ":" + std::to_string(ib->port) + " [" + ib->tag + "]");
        std::thread(accept_loop, &core, ib, fd).detach();
    }
    return {};
}

}  // namespace pelbux::standin
