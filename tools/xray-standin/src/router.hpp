// Routing of one connection: the first rule whose every matcher holds decides; a balancer picks
// among the outbounds whose tags begin with one of its selector texts (at random, as the core's
// default strategy does) unless the API has overridden it. No rule: the first outbound.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "config.hpp"

namespace pelbux::standin {

struct Destination {
    std::string host;  // a domain name or a literal IPv4 address
    uint16_t port = 0;
    std::string text() const { return "tcp:" + host + ":" + std::to_string(port); }
};

struct RouteContext {
    std::string inbound_tag;
    std::string user;
    Destination dest;
    bool udp = false;
    std::string sniffed_domain;  // from the first bytes, when the inbound sniffs
};

struct RouteResult {
    std::string outbound_tag;  // may be the API tag
    std::string via;           // "balancer bal-main", "rule #3" or "default"
};

class Router {
public:
    explicit Router(const Config& cfg) : cfg_(cfg) {}
    RouteResult route(const RouteContext& ctx);
    // Override (target non-empty) or remove the override of a balancer. The error says why.
    std::optional<std::string> override_balancer(const std::string& balancer, const std::string& target);
    std::string pick(const Balancer& b);

private:
    bool matches(const Rule& r, const RouteContext& ctx, const std::string& domain,
                 const std::optional<std::string>& ip) const;
    std::optional<std::string> lookup(const std::string& domain) const;

    const Config& cfg_;
    std::mutex mu_;
    std::map<std::string, std::string> overrides_;
};

// The address the configuration's "hosts" give a name, if any.
std::optional<std::string> hosts_lookup(const Config& cfg, const std::string& domain);

}  // namespace pelbux::standin
