/*
 * Chooses the outbound tag for a connection by trying the configured rules in order, with the
 * first outbound as the fallback. route prepares a lower-cased domain and an address, matches
 * tests one rule against them, and pick settles the choice for a balancer. Depending on the domain
 * strategy, lookup supplies the address before the first pass or between two passes, and it may
 * block on the system resolver. The configuration is held by reference and must outlive the
 * router; mu_ guards only the overrides.
 */
#include "router.hpp"

#include <algorithm>
#include <random>

#include "common/text.hpp"
#include "net.hpp"

namespace pelbux::standin {

// The first matching entry in configuration order wins, and only its first address is used.
std::optional<std::string> hosts_lookup(const Config& cfg, const std::string& domain) {
    for (const auto& h : cfg.hosts)
        if (h.name.match(domain)) return h.addresses.front();
    return std::nullopt;
}

std::optional<std::string> Router::lookup(const std::string& domain) const {
    if (auto h = hosts_lookup(cfg_, domain)) return h;
    return resolve_ipv4(domain);
}

// Different conditions must all hold, while within one list a single match is enough. A condition
// the rule does not set counts as met.
bool Router::matches(const Rule& r, const RouteContext& ctx, const std::string& domain,
                     const std::optional<std::string>& ip) const {
    if (!r.inbound_tags.empty() &&
        std::find(r.inbound_tags.begin(), r.inbound_tags.end(), ctx.inbound_tag) == r.inbound_tags.end())
        return false;
    if (!r.users.empty() && std::find(r.users.begin(), r.users.end(), ctx.user) == r.users.end()) return false;
    if (r.network && !(ctx.udp ? r.network->udp : r.network->tcp)) return false;
    if (r.has_port && !port_match(r.ports, ctx.dest.port)) return false;
    if (r.has_domain) {
        if (domain.empty()) return false;
        if (std::none_of(r.domains.begin(), r.domains.end(), [&](const DomainMatcher& m) { return m.match(domain); }))
            return false;
    }
    if (r.has_ip) {
        // A name without an address fails here, which is why route may try the rules again after a
        // lookup.
        if (!ip) return false;
        auto addr = parse_ip(*ip);
        if (!addr) return false;
        if (std::none_of(r.ips.begin(), r.ips.end(), [&](const IpRange& range) { return range.match(*addr); }))
            return false;
    }
    return true;
}

RouteResult Router::route(const RouteContext& ctx) {
    std::string domain;
    std::optional<std::string> ip;
    if (text::parse_ipv4(ctx.dest.host)) ip = ctx.dest.host;
    else domain = text::to_lower_ascii(ctx.dest.host);
    // A sniffed name joins a literal address, so domain rules and address rules can both match.
    if (domain.empty() && !ctx.sniffed_domain.empty()) domain = text::to_lower_ascii(ctx.sniffed_domain);
    bool resolved = false;
    if (!ip && cfg_.domain_strategy == "IPOnDemand") {
        ip = lookup(domain);
        resolved = true;
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < cfg_.rules.size(); ++i) {
            const Rule& r = cfg_.rules[i];
            if (!matches(r, ctx, domain, ip)) continue;
            if (!r.outbound_tag.empty()) return {r.outbound_tag, "rule #" + std::to_string(i)};
            return {pick(*cfg_.balancer(r.balancer_tag)), "rule #" + std::to_string(i) + " balancer " + r.balancer_tag};
        }
        // IPIfNonMatch: a name that matched no rule is tried once more by its address.
        if (pass == 0 && !ip && !resolved && cfg_.domain_strategy == "IPIfNonMatch" && !domain.empty()) {
            ip = lookup(domain);
            if (!ip) break;
            continue;
        }
        break;
    }
    return {cfg_.outbounds.front().tag, "default"};
}

std::string Router::pick(const Balancer& b) {
    {
        std::lock_guard lock(mu_);
        auto it = overrides_.find(b.tag);
        if (it != overrides_.end()) return it->second;
    }
    std::vector<std::string> candidates;
    for (const auto& o : cfg_.outbounds)
        for (const auto& prefix : b.selector)
            if (!o.tag.empty() && text::starts_with(o.tag, prefix)) {
                candidates.push_back(o.tag);
                // Without this break, a tag that fits two prefixes would be listed twice and drawn
                // more often.
                break;
            }
    if (candidates.size() == 1) return candidates.front();
    // Each thread has its own generator, so drawing needs no lock.
    static thread_local std::mt19937 rng{std::random_device{}()};
    return candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(rng)];
}

std::optional<std::string> Router::override_balancer(const std::string& balancer, const std::string& target) {
    // Only an unknown balancer is refused: the core takes an override to any tag, and a request
    // routed to a tag that names no outbound fails when it arrives.
    if (!cfg_.balancer(balancer)) return "balancer " + balancer + " not found";
    std::lock_guard lock(mu_);
    if (target.empty()) overrides_.erase(balancer);
    else overrides_[balancer] = target;
    return std::nullopt;
}

}  // namespace pelbux::standin
