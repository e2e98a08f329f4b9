#include "dns_outbound.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "common/text.hpp"
#include "log.hpp"
#include "net.hpp"

namespace pelbux::standin {
namespace {

// Reads the question name; false for a malformed query.
bool question(const std::string& q, std::string& name, uint16_t& qtype, size_t& end) {
    size_t pos = 12;
    while (pos < q.size()) {
        auto len = static_cast<unsigned char>(q[pos]);
        if (len == 0) break;
        if (len > 63 || pos + 1 + len > q.size()) return false;
        if (!name.empty()) name += '.';
        name += q.substr(pos + 1, len);
        pos += 1 + len;
    }
    if (pos + 5 > q.size()) return false;
    qtype = static_cast<uint16_t>((static_cast<unsigned char>(q[pos + 1]) << 8) | static_cast<unsigned char>(q[pos + 2]));
    end = pos + 5;
    return true;
}

// The name the core gives each server in its lines (app/dns/nameserver_udp.go:
// strings.ToUpper(address.String()); nameserver_tcp.go: prefix+"//"+dest.NetAddr();
// nameserver_local.go: "localhost").
std::string server_name(const DnsServer& s) {
    if (s.address == "localhost") return "localhost";
    const std::string addr = s.address + ":" + std::to_string(s.port);
    return s.tcp ? "TCP//" + addr : "UDP:" + addr;
}

}  // namespace

std::string dns_answer(Core& core, const std::string& query) {
    std::string name;
    uint16_t qtype = 0;
    size_t end = 0;
    if (query.size() < 12 || !question(query, name, qtype, end)) return {};
    std::string resp = query.substr(0, end);
    resp[2] = static_cast<char>(0x81);  // response, recursion desired
    resp[3] = static_cast<char>(0x80);  // recursion available, no error
    resp[6] = resp[7] = resp[8] = resp[9] = resp[10] = resp[11] = 0;
    if (qtype != 1) return resp;  // no records of other types
    std::string why;
    std::optional<std::string> ip = core_lookup(core, name, &why);
    auto v4 = ip ? text::parse_ipv4(*ip) : std::nullopt;
    if (!v4) {
        // proxy/dns/dns.go: errors.LogInfoInner(context.Background(), err, "ip query"), the
        // error of app/dns/dns.go: errors.New("returning nil for domain ", domain).Base(noRNF)
        log_info("proxy/dns: ip query > app/dns: returning nil for domain " + name + " > " + why);
        resp[3] = static_cast<char>(0x83);  // NXDOMAIN
        return resp;
    }
    resp[7] = 1;
    resp += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12);
    resp.append(reinterpret_cast<const char*>(v4->data()), 4);
    return resp;
}

namespace {

void serve(Core* core, int fd) {
    while (true) {
        unsigned char len[2];
        if (!read_exact(fd, len, 2, 30000)) break;
        std::string q(static_cast<size_t>((len[0] << 8) | len[1]), '\0');
        if (!read_exact(fd, q.data(), q.size(), 5000)) break;
        std::string a = dns_answer(*core, q);
        if (a.empty()) break;
        std::string framed;
        framed += static_cast<char>(a.size() >> 8);
        framed += static_cast<char>(a.size() & 0xFF);
        framed += a;
        if (!write_all(fd, framed)) break;
    }
    ::close(fd);
}

}  // namespace

std::optional<std::string> core_lookup(Core& core, const std::string& name, std::string* why) {
    if (auto h = hosts_lookup(core.cfg, name)) return h;
    bool no_answer = false;
    if (auto ip = resolve_ipv4(name, no_answer)) return ip;
    // A server that does not answer ends in its context's deadline (nameserver_cached.go returns
    // ctx.Err()); one that answers without a record in app/dns's errRecordNotFound.
    const std::string inner = no_answer ? "context deadline exceeded" : "app/dns: record not found";
    if (why) *why = inner;
    // The servers in the order the core tries them (app/dns/dns.go, sortClients): those whose
    // domains match the name, then every other one that does not skip the fallback.
    std::vector<std::string> servers;
    std::vector<bool> taken(core.cfg.dns_servers.size(), false);
    for (size_t i = 0; i < core.cfg.dns_servers.size(); ++i) {
        for (const auto& d : core.cfg.dns_servers[i].domains) {
            if (d.match(name)) {
                servers.push_back(server_name(core.cfg.dns_servers[i]));
                taken[i] = true;
                break;
            }
        }
    }
    for (size_t i = 0; i < core.cfg.dns_servers.size(); ++i)
        if (!taken[i] && !core.cfg.dns_servers[i].skip_fallback) servers.push_back(server_name(core.cfg.dns_servers[i]));
    if (servers.empty()) servers.push_back("localhost");  // the core's resolver without servers
    // app/dns/dns.go, serialQuery: the DNS module's own context carries no request id.
    //   errors.LogInfoInner(s.ctx, err, "failed to lookup ip for domain ", domain, " at server ",
    //                       client.Name(), " in serial query mode")
    for (const auto& s : servers)
        log_info("app/dns: failed to lookup ip for domain " + name + " at server " + s + " in serial query mode > " + inner);
    return std::nullopt;
}

DialResult dns_outbound(Core& core, const Destination& dest, const std::string& sid) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return DialResult{-1, false, std::string("proxy/dns: socketpair: ") + text::os_error_text(errno)};
    log_info(sid + " proxy/dns: handling DNS traffic to " + dest.text());
    std::thread(serve, &core, pair[1]).detach();
    return DialResult{pair[0], false, {}};
}

}  // namespace pelbux::standin
