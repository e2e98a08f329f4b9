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

std::string answer(Core& core, const std::string& query, const std::string& sid) {
    std::string name;
    uint16_t qtype = 0;
    size_t end = 0;
    if (query.size() < 12 || !question(query, name, qtype, end)) return {};
    std::string resp = query.substr(0, end);
    resp[2] = static_cast<char>(0x81);  // response, recursion desired
    resp[3] = static_cast<char>(0x80);  // recursion available, no error
    resp[6] = resp[7] = resp[8] = resp[9] = resp[10] = resp[11] = 0;
    if (qtype != 1) return resp;  // no records of other types
    std::optional<std::string> ip = hosts_lookup(core.cfg, name);
    if (!ip) ip = resolve_ipv4(name);
    auto v4 = ip ? text::parse_ipv4(*ip) : std::nullopt;
    if (!v4) {
        log_info(sid + " app/dns: failed to lookup ip for domain " + name + " > record not found");
        resp[3] = static_cast<char>(0x83);  // NXDOMAIN
        return resp;
    }
    resp[7] = 1;
    resp += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12);
    resp.append(reinterpret_cast<const char*>(v4->data()), 4);
    return resp;
}

void serve(Core* core, int fd, std::string sid) {
    while (true) {
        unsigned char len[2];
        if (!read_exact(fd, len, 2, 30000)) break;
        std::string q(static_cast<size_t>((len[0] << 8) | len[1]), '\0');
        if (!read_exact(fd, q.data(), q.size(), 5000)) break;
        std::string a = answer(*core, q, sid);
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

DialResult dns_outbound(Core& core, const Destination& dest, const std::string& sid) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return DialResult{-1, false, std::string("proxy/dns: socketpair: ") + text::os_error_text(errno)};
    log_info(sid + " proxy/dns: handling DNS traffic to " + dest.text());
    std::thread(serve, &core, pair[1], sid).detach();
    return DialResult{pair[0], false, {}};
}

}  // namespace pelbux::standin
