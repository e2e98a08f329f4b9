// Routing, DNS and the cross references between tags.
#include <set>

#include "common/text.hpp"
#include "config.hpp"
#include "config_json.hpp"

namespace pelbux::standin {
namespace {

using nlohmann::json;
using cj::fail;

// Turns the DNS and routing sections of the JSON configuration into entries of Config, then checks
// that the tags they name exist. check_dns and check_routing validate and append; check_references
// compares the stored rules, balancers and dialer proxies with the inbounds and outbounds in the
// same Config, so it has to run once all of those are filled in. Errors go to fail, and the code
// relies on it not returning, since parse results are dereferenced right after the check.
std::vector<DomainMatcher> domain_list(const std::vector<std::string>& rules, const std::string& where) {
    std::vector<DomainMatcher> out;
    for (const auto& r : rules) {
        auto m = parse_domain_rule(r);
        if (!m) fail(where + ": " + m.error());
        out.push_back(std::move(*m));
    }
    return out;
}

// Builds a rule from its conditions and its target. Each condition found sets any, while the two
// target tags do not. The index counts from zero, so the first rule is reported as #0.
Rule check_rule(const json& r, size_t index) {
    std::string where = "infra/conf: failed to parse routing rule #" + std::to_string(index);
    if (!r.is_object()) fail(where + ": not an object");
    if (auto type = cj::text(r, "type", where); type && *type != "field")
        fail(where + ": unknown rule type: " + *type);
    // These conditions are refused instead of skipped, because a rule that silently lost a
    // condition would match more traffic than it says.
    for (const char* key : {"source", "sourcePort", "protocol", "attrs", "localPort", "localIP", "vlessRoute", "process"})
        if (cj::member(r, key)) fail(where + ": the stand-in core does not support the rule field \"" + std::string(key) + "\"");
    Rule rule;
    bool any = false;
    if (auto v = cj::text_list(r, "inboundTag", where)) {
        rule.inbound_tags = *v;
        any = true;
    }
    if (auto v = cj::text_list(r, "user", where)) {
        rule.users = *v;
        any = true;
    }
    if (auto v = cj::text_list(r, "domain", where)) {
        rule.domains = domain_list(*v, where);
        rule.has_domain = any = true;
    }
    // A second spelling of the same condition: its matchers are appended to those of "domain", so
    // a rule may carry both keys.
    if (auto v = cj::text_list(r, "domains", where)) {
        auto more = domain_list(*v, where);
        rule.domains.insert(rule.domains.end(), more.begin(), more.end());
        rule.has_domain = any = true;
    }
    // One text can yield several ranges, so the results are flattened into a single list for the
    // rule.
    if (auto v = cj::text_list(r, "ip", where)) {
        for (const auto& text : *v) {
            auto ranges = parse_ip_rule(text);
            if (!ranges) fail(where + ": " + ranges.error());
            rule.ips.insert(rule.ips.end(), ranges->begin(), ranges->end());
        }
        rule.has_ip = any = true;
    }
    // A number is turned into text first, so 443 and "443" go through the same parser and the same
    // checks. A fractional number such as 443.5 is neither an integer nor a string and is refused.
    if (const json* p = cj::member(r, "port")) {
        std::string text;
        if (p->is_number_integer()) text = std::to_string(p->get<int64_t>());
        else if (p->is_string()) text = p->get<std::string>();
        else fail(where + ": \"port\" must be a string or a number");
        auto ports = parse_port_list(text);
        if (!ports) fail(where + ": " + ports.error());
        rule.ports = *ports;
        rule.has_port = any = true;
    }
    if (auto n = cj::text(r, "network", where)) {
        auto set = parse_network_list(*n);
        if (!set) fail(where + ": " + set.error());
        rule.network = *set;
        any = true;
    }
    // A missing tag and an empty one become the same empty string, so the two checks below
    // together demand exactly one non-empty target.
    rule.outbound_tag = cj::text(r, "outboundTag", where).value_or("");
    rule.balancer_tag = cj::text(r, "balancerTag", where).value_or("");
    if (rule.outbound_tag.empty() && rule.balancer_tag.empty())
        fail(where + ": neither outboundTag nor balancerTag is specified in routing rule");
    if (!rule.outbound_tag.empty() && !rule.balancer_tag.empty())
        fail(where + ": both outboundTag and balancerTag are specified in routing rule");
    // A target alone is not enough: {"type": "field", "outboundTag": "direct"} passes the target
    // checks and is refused here.
    if (!any) fail(where + ": this rule has no effective fields");
    return rule;
}

DnsServer server_from_address(const std::string& address, const std::string& where) {
    DnsServer s;
    std::string rest = address;
    if (text::starts_with(rest, "tcp://")) {
        s.tcp = true;
        rest = rest.substr(6);
    } else if (text::starts_with(rest, "udp://")) {
        rest = rest.substr(6);
    } else if (rest == "localhost") {
        s.address = rest;
        return s;
    } else if (rest.find("://") != std::string::npos || text::starts_with(rest, "fakedns")) {
        fail(where + ": the stand-in core serves only plain, tcp:// and localhost DNS servers: " + address);
    }
    // The whole text is tried first, so an address that parses as it stands is never cut at a
    // colon of its own.
    if (!parse_ip(rest)) {
        // "IP:port" forms
        auto colon = rest.rfind(':');
        if (colon == std::string::npos || !parse_ip(rest.substr(0, colon)))
            fail(where + ": invalid DNS server address: " + address);
        std::string p = rest.substr(colon + 1);
        // The order matters: at most five characters, all digits, keeps std::stoi from throwing or
        // overflowing. "70000" gets through those tests and is stopped by the upper bound, so the
        // cast to uint16_t below cannot truncate.
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 65535 || std::stoi(p) == 0)
            fail(where + ": invalid DNS server address: " + address);
        s.port = static_cast<uint16_t>(std::stoi(p));
        rest = rest.substr(0, colon);
    }
    s.address = rest;
    return s;
}

}  // namespace

void check_dns(const json& dns, Config& cfg) {
    std::string where = "infra/conf: failed to build DNS configuration";
    cfg.dns_tag = cj::text(dns, "tag", where).value_or("");
    // The strategy is checked but not stored in cfg. The comparison is case-sensitive, unlike that
    // of domainStrategy in check_routing.
    if (auto q = cj::text(dns, "queryStrategy", where); q && *q != "UseIP" && *q != "UseIPv4" && *q != "UseIPv6")
        fail(where + ": unknown queryStrategy: " + *q);
    if (const json* hosts = cj::object(dns, "hosts", where)) {
        // nlohmann::json keeps object members sorted by key, so the entries land in cfg.hosts in
        // key order, not in the order they were written.
        for (const auto& [name, value] : hosts->items()) {
            HostEntry h;
            auto m = parse_domain_rule(name);
            if (!m) fail(where + ": hosts: " + m.error());
            h.name = *m;
            if (value.is_string()) h.addresses.push_back(value.get<std::string>());
            else if (value.is_array()) {
                for (const auto& a : value) {
                    if (!a.is_string()) fail(where + ": hosts: invalid address for " + name);
                    h.addresses.push_back(a.get<std::string>());
                }
            } else {
                fail(where + ": hosts: invalid address for " + name);
            }
            // Catches an empty array; the string form has already added one address.
            if (h.addresses.empty()) fail(where + ": hosts: no address for " + name);
            cfg.hosts.push_back(std::move(h));
        }
    }
    if (const json* servers = cj::array(dns, "servers", where)) {
        for (const auto& s : *servers) {
            if (s.is_string()) {
                cfg.dns_servers.push_back(server_from_address(s.get<std::string>(), where));
                continue;
            }
            if (!s.is_object()) fail(where + ": a DNS server is neither a string nor an object");
            DnsServer server = server_from_address(cj::text(s, "address", where).value_or(""), where);
            // A separate "port" wins over one inside the address: "IP:5353" with port 53 ends up
            // as 53. Zero is refused here as it is in server_from_address.
            if (auto port = cj::port(s, "port", where)) {
                if (*port == 0) fail(where + ": invalid DNS server port 0");
                server.port = *port;
            }
            server.tag = cj::text(s, "tag", where).value_or("");
            server.domains = domain_list(cj::text_list(s, "domains", where).value_or(std::vector<std::string>{}), where);
            server.skip_fallback = cj::boolean(s, "skipFallback", where).value_or(false);
            // The ranges are parsed to reject malformed entries and then dropped; the server keeps
            // no trace of them.
            for (const auto& ip : cj::text_list(s, "expectIPs", where).value_or(std::vector<std::string>{})) {
                auto r = parse_ip_rule(ip);
                if (!r) fail(where + ": " + r.error());
            }
            cfg.dns_servers.push_back(std::move(server));
        }
    }
}

void check_routing(const json& routing, Config& cfg) {
    std::string where = "infra/conf: failed to build routing configuration";
    // The core reads the strategy without regard to case and takes anything it does not know
    // as AsIs.
    std::string strategy = cj::text(routing, "domainStrategy", where).value_or("AsIs");
    // Adding 32 maps ASCII capitals to small letters, so "IPONDEMAND" becomes "ipondemand" and is
    // stored below as "IPOnDemand". Later code can therefore compare against three exact
    // spellings.
    for (char& c : strategy)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (strategy == "ipifnonmatch") cfg.domain_strategy = "IPIfNonMatch";
    else if (strategy == "ipondemand") cfg.domain_strategy = "IPOnDemand";
    else cfg.domain_strategy = "AsIs";
    if (const json* balancers = cj::array(routing, "balancers", where)) {
        std::set<std::string> seen;
        for (const auto& b : *balancers) {
            if (!b.is_object()) fail(where + ": a balancer is not an object");
            Balancer bal;
            bal.tag = cj::text(b, "tag", where).value_or("");
            if (bal.tag.empty()) fail("app/router: empty balancer tag");
            // insert reports false in second when the tag is already present, which would make a
            // rule's balancerTag ambiguous.
            if (!seen.insert(bal.tag).second) fail("app/router: duplicate balancer tag: " + bal.tag);
            bal.selector = cj::text_list(b, "selector", where).value_or(std::vector<std::string>{});
            if (bal.selector.empty()) fail("app/router: empty selector list of balancer " + bal.tag);
            // Inside this block the name strategy hides the lower-cased string above. A strategy
            // object without a type counts as "random".
            if (const json* strategy = cj::object(b, "strategy", where)) {
                auto type = cj::text(*strategy, "type", where).value_or("random");
                if (type != "random" && type != "roundRobin" && type != "leastPing" && type != "leastLoad")
                    fail("app/router: unknown balancing strategy: " + type);
            }
            // The result is discarded and bal does not keep the tag, so check_references cannot
            // look it up.
            cj::text(b, "fallbackTag", where);
            cfg.balancers.push_back(std::move(bal));
        }
    }
    if (const json* rules = cj::array(routing, "rules", where)) {
        for (size_t i = 0; i < rules->size(); ++i) cfg.rules.push_back(check_rule((*rules)[i], i));
    }
}

// Needs the inbounds, outbounds, api_tag, DNS and routing entries in place; a tag added afterwards
// would be reported as not found.
void check_references(Config& cfg) {
    std::set<std::string> inbound_like;
    for (const auto& ib : cfg.inbounds)
        if (!ib.tag.empty()) inbound_like.insert(ib.tag);
    // The DNS tags are accepted as inbound tags too, so a rule can select the core's own DNS
    // queries by them.
    if (!cfg.dns_tag.empty()) inbound_like.insert(cfg.dns_tag);
    for (const auto& s : cfg.dns_servers)
        if (!s.tag.empty()) inbound_like.insert(s.tag);

    // Every prefix must match on its own: with selectors "eu-" and "us-", an outbound "eu-1"
    // satisfies the first and the balancer is still refused for the second. Untagged outbounds do
    // not count.
    for (const auto& b : cfg.balancers) {
        for (const auto& prefix : b.selector) {
            bool found = false;
            for (const auto& o : cfg.outbounds) found = found || (!o.tag.empty() && text::starts_with(o.tag, prefix));
            if (!found) fail("app/router: balancer " + b.tag + ": selector \"" + prefix + "\" matches no outbound");
        }
    }
    for (size_t i = 0; i < cfg.rules.size(); ++i) {
        const Rule& r = cfg.rules[i];
        std::string where = "app/router: rule #" + std::to_string(i);
        if (!r.balancer_tag.empty() && !cfg.balancer(r.balancer_tag))
            fail(where + ": balancer " + r.balancer_tag + " not found");
        // The API tag is a valid target without an outbound of that name, so it is exempt from the
        // lookup.
        if (!r.outbound_tag.empty() && r.outbound_tag != cfg.api_tag && !cfg.outbound(r.outbound_tag))
            fail(where + ": outbound " + r.outbound_tag + " not found");
        for (const auto& t : r.inbound_tags)
            if (!inbound_like.count(t)) fail(where + ": inbound " + t + " not found");
    }
    for (const auto& o : cfg.outbounds) {
        // Follow the chain so that a loop of dialer proxies is refused instead of dialling forever.
        std::set<std::string> chain{o.tag};
        const Outbound* cur = &o;
        // The set starts with the outbound's own tag, so one that dials through itself fails at
        // the first step. For a to b to a, b is added, then a is found again and refused. Each
        // step adds a new tag, so the walk ends.
        while (!cur->sockopt.dialer_proxy.empty()) {
            const Outbound* next = cfg.outbound(cur->sockopt.dialer_proxy);
            if (!next) fail("transport/internet: outbound " + cur->tag + ": dialerProxy " + cur->sockopt.dialer_proxy + " not found");
            if (!chain.insert(next->tag).second) fail("transport/internet: outbound " + o.tag + ": dialerProxy loop through " + next->tag);
            cur = next;
        }
    }
}

}  // namespace pelbux::standin
