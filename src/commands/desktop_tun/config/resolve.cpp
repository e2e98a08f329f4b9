/*
 * Turns a host text into an IPv4 address, or into a log message saying why it could not.
 * resolve_ipv4 answers dotted literals itself and hands other text to the given Resolver:
 * getaddrinfo by default, or a fixed table where the caller supplies one. The shared system
 * resolver has no fields, so calls need no particular order.
 */
#include "commands/desktop_tun/config/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "common/text.hpp"

namespace pelbux::config {
namespace {

ResolveError not_resolved(std::string_view host, std::string_view why) {
    return {"имя узла " + std::string(host) + " не разрешается: " + std::string(why)};
}

ResolveError no_ipv4(std::string_view host) {
    return {"у узла " + std::string(host) + " нет IPv4-адреса"};
}

}  // namespace

ResolveResult SystemResolver::lookup(std::string_view host, uint16_t port) const {
    // c_str() would end at the NUL, so "good.example\0x" would be looked up as "good.example".
    if (host.find('\0') != std::string_view::npos) return unexpected(not_resolved(host, "NUL in name"));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string name(host);
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return unexpected(not_resolved(host, gai_strerror(rc)));
    // With AF_UNSPEC the list may hold IPv6 entries alone: getaddrinfo then succeeds, found stays
    // empty and the error names the missing IPv4 address.
    std::optional<uint32_t> found;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            found = ntohl(sin->sin_addr.s_addr);
            break;
        }
    }
    freeaddrinfo(res);
    if (!found) return unexpected(no_ipv4(host));
    return *found;
}

ResolveResult TableResolver::lookup(std::string_view host, uint16_t /*port*/) const {
    auto it = table_.find(host);
    if (it == table_.end()) return unexpected(not_resolved(host, "name not in the lookup table"));
    if (!it->second) return unexpected(not_resolved(host, "listed as unresolvable"));
    return *it->second;
}

const Resolver& system_resolver() {
    static const SystemResolver resolver;
    return resolver;
}

ResolveResult resolve_ipv4(std::string_view host, uint16_t port, const Resolver& resolver) {
    if (auto literal = text::parse_ipv4_u32(host)) return *literal;
    return resolver.lookup(host, port);
}

bool is_ip_literal(std::string_view host) {
    if (text::parse_ipv4(host)) return true;
    if (host.find('\0') != std::string_view::npos) return false;
    in6_addr a6{};
    const std::string s(host);
    return inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

}  // namespace pelbux::config
