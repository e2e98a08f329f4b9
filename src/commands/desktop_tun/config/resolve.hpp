// IPv4 name resolution behind an interface, so builders and tests can run without the system
// resolver. An address literal never reaches a resolver.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace pelbux::config {

// A failed lookup; `message` is the technical text for the log.
struct ResolveError {
    std::string message;
};
// The address in host byte order.
using ResolveResult = Result<uint32_t, ResolveError>;

class Resolver {
public:
    virtual ~Resolver() = default;
    // Looks a name up (never called with a dotted IPv4 literal).
    virtual ResolveResult lookup(std::string_view host, uint16_t port) const = 0;
};

// The system resolver (getaddrinfo); the first IPv4 result in the resolver's order. Blocks.
class SystemResolver final : public Resolver {
public:
    ResolveResult lookup(std::string_view host, uint16_t port) const override;
};

// A fixed table of names: a listed name gives its address or fails (nullopt); a name that is not
// listed fails without any lookup.
class TableResolver final : public Resolver {
public:
    explicit TableResolver(std::map<std::string, std::optional<uint32_t>, std::less<>> table)
        : table_(std::move(table)) {}
    ResolveResult lookup(std::string_view host, uint16_t port) const override;

private:
    std::map<std::string, std::optional<uint32_t>, std::less<>> table_;
};

const Resolver& system_resolver();

// A dotted IPv4 text comes back at once; any other host goes to the resolver.
ResolveResult resolve_ipv4(std::string_view host, uint16_t port,
                           const Resolver& resolver = system_resolver());

// True when host is an IPv4 or IPv6 address literal.
bool is_ip_literal(std::string_view host);

}  // namespace pelbux::config
