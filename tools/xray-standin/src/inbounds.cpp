#include "inbounds.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "api.hpp"
#include "common/text.hpp"
#include "dialer.hpp"
#include "log.hpp"
#include "net.hpp"

namespace pelbux::standin {
namespace {

constexpr int kHandshakeTimeoutMs = 10000;

std::string peer_text(const sockaddr_in& sa) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

bool read_socks_address(int fd, unsigned char atyp, Destination& dest) {
    if (atyp == 1) {
        unsigned char a[6];
        if (!read_exact(fd, a, 6, kHandshakeTimeoutMs)) return false;
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, a, buf, sizeof buf);
        dest.host = buf;
        dest.port = static_cast<uint16_t>((a[4] << 8) | a[5]);
        return true;
    }
    if (atyp == 3) {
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
    char want = ib->password_auth ? 2 : 0;
    if (methods.find(want) == std::string::npos) {
        write_all(fd, std::string("\x05\xFF", 2));
        log_info(sid + " proxy/socks: failed to read request > proxy/socks: no matching auth method from " + peer);
        ::close(fd);
        return;
    }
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
        write_all(fd, std::string("\x01\x00", 2));
    }
    unsigned char req[4];
    Destination dest;
    if (!read_exact(fd, req, 4, kHandshakeTimeoutMs) || req[0] != 5 || !read_socks_address(fd, req[3], dest)) {
        ::close(fd);
        return;
    }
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

void dokodemo_session(Core* core, const Inbound* ib, int fd, std::string peer) {
    Destination dest{ib->forward_address, ib->forward_port};
    serve_connection(*core, *ib, fd, dest, {}, peer, {}, {});
}

void accept_loop(Core* core, const Inbound* ib, int lfd) {
    while (true) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        std::string peer = peer_text(sa);
        if (ib->protocol == "socks") std::thread(socks_session, core, ib, fd, peer).detach();
        else std::thread(dokodemo_session, core, ib, fd, peer).detach();
    }
}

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
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
    return host;
}

std::string tls_sni(const std::string& b) {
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
    size_t ext_end = pos + 2 + ((u(pos) << 8) | u(pos + 1));
    pos += 2;
    while (pos + 4 <= b.size() && pos + 4 <= ext_end) {
        size_t type = (u(pos) << 8) | u(pos + 1), len = (u(pos + 2) << 8) | u(pos + 3);
        pos += 4;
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
    std::string sid = new_session_id();
    RouteContext ctx{ib.tag, user, dest, false, sniffed};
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
    if (!core.cfg.api_tag.empty() && route.outbound_tag == core.cfg.api_tag) {
        api_serve(core, client, sid);
        return;
    }
    DialResult out = dial(core, route.outbound_tag, dest, sid);
    if (!out.ok()) {
        if (!out.error.empty())
            log_info(sid + " app/dispatcher: failed to process outbound traffic > " + route.outbound_tag + ": " + out.error);
        if (out.reset) close_with_reset(client);
        else ::close(client);
        return;
    }
    if (!first_bytes.empty() && !write_all(out.fd, first_bytes)) {
        ::close(out.fd);
        ::close(client);
        return;
    }
    relay(client, out.fd);
}

Result<void, std::string> start_listening_inbounds(Core& core) {
    std::vector<std::pair<const Inbound*, int>> bound;
    for (const auto& ib : core.cfg.inbounds) {
        if (ib.protocol != "socks" && ib.protocol != "dokodemo-door") continue;
        auto fd = tcp_listen(ib.listen, ib.port);
        if (!fd) {
            for (auto& b : bound) ::close(b.second);
            return unexpected("app/proxyman/inbound: failed to listen TCP on " + std::to_string(ib.port) + " > " + fd.error());
        }
        bound.emplace_back(&ib, *fd);
    }
    for (auto& [ib, fd] : bound) {
        log_info("app/proxyman/inbound: listening TCP on " + ib->listen + ":" + std::to_string(ib->port) + " [" + ib->tag + "]");
        std::thread(accept_loop, &core, ib, fd).detach();
    }
    return {};
}

}  // namespace pelbux::standin
