/*
 * Builds the core's JSON rule list for the full tunnel and normalises the domain and address texts
 * that fill it. build_routing_rules goes from narrow traffic (inbound tags, probe users, DNS)
 * through the direct exceptions and the proxy lists to one catch-all, so a rule has to stand
 * before the broader ones it must win over. The builder copies its lists as they come; patterns
 * and addresses have to be converted with domain_rule and to_cidr beforehand. Nothing here keeps
 * state between calls.
 */
#include "commands/desktop_tun/config/routing_rules.hpp"

#include <algorithm>

#include "commands/desktop_tun/config/core_regex.hpp"
#include "commands/desktop_tun/config/idna.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "pelbux/xray_settings.hpp"

namespace pelbux::config {
namespace {

constexpr std::string_view kVoicePorts = "19000-19999,50000-65535";

bool is_loopback_or_multicast(uint32_t a) {
    return (a >> 24) == 127 || (a >> 28) == 0xE;
}

// A wildcard pattern as an expression: every character the core's expression syntax reads as an
// operator stands for itself. With `wildcard` the dots are escaped too and "*" means any text;
// without it (a pattern that only ends in ".*") the dots and asterisks are left as written.
std::string escape_pattern(std::string_view t, bool wildcard) {
    std::string out;
    for (char c : t) {
        if (wildcard && c == '*') {
            out += ".*";
            continue;
        }
        if (std::string_view("\\+?()[]{}|^$").find(c) != std::string_view::npos ||
            (wildcard && c == '.')) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The core matches a "regexp:" rule against the lower-cased domain, case-sensitively, so a
// capital letter in the expression never matches. Letters that are part of the syntax keep their
// case: an escape's letter ("\D" is not "\d"), a class name after "\p" or "\P" and the
// flags of a "(?...)" group.
std::string lower_expression(std::string_view e) {
    std::string out;
    out.reserve(e.size());
    for (size_t i = 0; i < e.size(); ++i) {
        const char c = e[i];
        if (c == '\\' && i + 1 < e.size()) {
            out += c;
            const char next = e[++i];
            out += next;
            if ((next == 'p' || next == 'P') && i + 1 < e.size()) {
                if (e[i + 1] == '{') {
                    // Copies the braces and the name untouched, so "\p{Lu}" stays as it is;
                    // without a closing brace the rest of the text is copied.
                    const size_t close = e.find('}', i + 1);
                    const size_t end = close == std::string_view::npos ? e.size() : close + 1;
                    out.append(e.substr(i + 1, end - i - 1));
                    i = end - 1;
                } else {
                    out += e[++i];
                }
            }
            continue;
        }
        if (c == '(' && i + 1 < e.size() && e[i + 1] == '?') {
            const size_t end = e.find_first_of(":)", i + 2);
            const size_t stop = end == std::string_view::npos ? e.size() : end;
            out.append(e.substr(i, stop - i));
            // Only the "(?i" part is copied here. The loop resumes at the ":" or ")", so the body
            // is still lower-cased: "(?i:AB)" gives "(?i:ab)".
            i = stop - 1;
            continue;
        }
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
    }
    return out;
}

json strings(const std::vector<std::string>& v) {
    json a = json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

json rule() {
    json r = json::object();
    r["type"] = "field";
    return r;
}

json to_outbound(json r, std::string_view tag) {
    r["outboundTag"] = tag;
    return r;
}

json to_balancer(json r, std::string_view tag) {
    r["balancerTag"] = tag;
    return r;
}

// Takes the rule by value and hands it back, like to_outbound and to_balancer, so conditions nest
// from the inside out.
json with(json r, std::string_view key, json value) {
    r[std::string(key)] = std::move(value);
    return r;
}

}  // namespace

std::string service_domain_rule() { return "domain:" + std::string(settings::kServiceDomain); }

std::vector<std::string> voice_service_patterns() {
    std::vector<std::string> out;
    for (std::string_view d : settings::kVoiceDomains) {
        // For a domain "a.b" this gives "regexp:.*\.a\.b$". The escaped dot in front is required,
        // so subdomains match and the bare "a.b" does not.
        out.push_back("regexp:.*\\." + text::replace_all(d, ".", "\\.") + "$");
    }
    return out;
}

std::vector<std::string> cloud_storage_rules() {
    std::vector<std::string> out;
    for (std::string_view d : settings::kCloudStorageDomains) out.push_back("domain:" + std::string(d));
    return out;
}

json build_routing_rules(const RoutingInputs& in) {
    const bool exit_resolved = in.local_exit_ipv4.has_value();
    // The noloc lists keep their rules when the local exit is unresolved or switched off; they
    // then fall back to bal-main instead of naming a balancer for an exit that is not in use.
    const std::string exit_balancer = exit_resolved && !in.local_exit_off ? "bal-noloc" : "bal-main";
    json rules = json::array();

    rules.push_back(to_outbound(with(rule(), "inboundTag", json::array({"api-in"})), "api"));
    // User "probe-3" is tied to outbound "rung-3". These rules stand before the domain and address
    // rules, so a check goes through its own rung even when its target is on a bypass list.
    for (size_t i = 0; i < in.rung_count; ++i) {
        const std::string n = std::to_string(i);
        rules.push_back(to_outbound(with(rule(), "user", json::array({"probe-" + n})), "rung-" + n));
    }
    if (!in.proxy_noloc_domains.empty() && exit_resolved) {
        rules.push_back(to_balancer(with(rule(), "inboundTag", json::array({"noloc-dns"})), exit_balancer));
    }
    rules.push_back(to_outbound(
        with(rule(), "inboundTag", json::array({"dns-app", "direct-dns", "direct-dns-fallback"})),
        "direct"));
    rules.push_back(to_outbound(with(with(rule(), "inboundTag", json::array({"tun-in"})), "port", "53"),
                                "dns-out"));
    std::vector<std::string> unresolved;
    // "full:" matches the exact name only, so subdomains of a relay's name are not sent direct.
    for (const auto& n : in.relay_names) unresolved.push_back("full:" + n);
    if (in.local_exit_name) unresolved.push_back("full:" + *in.local_exit_name);
    if (!unresolved.empty()) rules.push_back(to_outbound(with(rule(), "domain", strings(unresolved)), "direct"));
    const json service = json::array({service_domain_rule()});
    // Port 80 of the service domain goes through the tunnel, its other ports go direct. Swapping
    // this rule with the next would make port 80 direct as well.
    rules.push_back(to_balancer(with(with(rule(), "domain", service), "port", "80"), "bal-main"));
    rules.push_back(to_outbound(with(rule(), "domain", service), "direct"));
    // Names the outbound itself, not exit_balancer, so probe hosts use proxy-noloc even while
    // local_exit_off is set; an unresolved exit drops the rule.
    if (!in.probe_host_rules.empty() && exit_resolved) {
        rules.push_back(to_outbound(with(rule(), "domain", strings(in.probe_host_rules)), "proxy-noloc"));
    }
    // The bypass lists stand above the proxy lists, so an entry present in both goes direct.
    if (!in.bypass_ips.empty()) rules.push_back(to_outbound(with(rule(), "ip", strings(in.bypass_ips)), "direct"));
    if (!in.bypass_domains.empty()) {
        rules.push_back(to_outbound(with(rule(), "domain", strings(in.bypass_domains)), "direct"));
    }

    // The tunnel's own servers: the local exit and the relays (last relay first) right after the
    // main server, then the service's fixed address and the public resolvers.
    std::vector<std::string> direct_ips{text::format_ipv4(in.server_ipv4) + "/32"};
    // Added even when local_exit_off is set: the switch changes the balancer, not the direct path
    // to the exit's address.
    if (in.local_exit_ipv4) direct_ips.push_back(text::format_ipv4(*in.local_exit_ipv4) + "/32");
    for (auto it = in.relay_ipv4s.rbegin(); it != in.relay_ipv4s.rend(); ++it) {
        direct_ips.push_back(text::format_ipv4(*it) + "/32");
    }
    direct_ips.push_back(std::string(settings::kServiceIpv4) + "/32");
    for (std::string_view a : {"8.8.4.4/32", "77.88.8.8/32", "77.88.8.1/32", "8.8.8.8/32",
                               "geoip:private", "127.0.0.0/8"}) {
        direct_ips.emplace_back(a);
    }
    rules.push_back(to_outbound(with(rule(), "ip", strings(direct_ips)), "direct"));

    if (!in.default_direct) {
        // Comes before the proxy lists, so UDP to port 50000 of a listed proxy address still takes
        // bal-voice. With a direct default neither voice rule is added.
        rules.push_back(to_balancer(with(with(rule(), "network", "udp"), "port", kVoicePorts), "bal-voice"));
        rules.push_back(to_balancer(with(rule(), "domain", strings(voice_service_patterns())), "bal-voice"));
    }
    if (!in.proxy_noloc_domains.empty()) {
        // Goes first so that a storage name takes bal-main even when a noloc pattern covers it
        // too.
        rules.push_back(to_balancer(with(rule(), "domain", strings(cloud_storage_rules())), "bal-main"));
        rules.push_back(to_balancer(with(rule(), "domain", strings(in.proxy_noloc_domains)), exit_balancer));
    }
    if (!in.proxy_domains.empty()) {
        rules.push_back(to_balancer(with(rule(), "domain", strings(in.proxy_domains)), "bal-main"));
    }
    // For addresses the main list precedes the noloc list, the reverse of the domain lists above:
    // an address in both takes bal-main, a domain in both takes the exit balancer.
    if (!in.proxy_ips.empty()) rules.push_back(to_balancer(with(rule(), "ip", strings(in.proxy_ips)), "bal-main"));
    if (!in.proxy_noloc_ips.empty()) {
        rules.push_back(to_balancer(with(rule(), "ip", strings(in.proxy_noloc_ips)), exit_balancer));
    }
    if (in.default_direct) {
        rules.push_back(to_outbound(with(rule(), "network", "tcp,udp"), "direct"));
    } else {
        // UDP 443 is QUIC; clients such as browsers fall back to TCP when it fails. The block has
        // to precede the catch-all and reaches only traffic unmatched so far, so a listed proxy
        // domain keeps its UDP 443.
        rules.push_back(to_outbound(with(with(rule(), "network", "udp"), "port", "443"), "block"));
        rules.push_back(to_balancer(with(rule(), "network", "tcp,udp"), "bal-main"));
    }
    return rules;
}

// Explicit prefixes are tested before wildcards, so a text that already names its rule kind is not
// read as a pattern. What remains is sorted by where its asterisks stand, and a plain name becomes
// a "domain:" rule.
std::optional<std::string> domain_rule(const std::optional<std::string>& pattern) {
    if (!pattern) return std::nullopt;
    const std::string t(text::trim(*pattern));
    constexpr std::string_view kRegexp = "regexp:";
    if (t.starts_with(kRegexp)) return std::string(kRegexp) + lower_expression(t.substr(kRegexp.size()));
    // The core lower-cases these itself but converts no internationalised name.
    for (std::string_view p : {"domain:", "full:", "keyword:"}) {
        if (t.starts_with(p)) return std::string(p) + domain_to_ascii(t.substr(p.size()));
    }
    const bool lead = t.starts_with("*.");
    const bool tail = t.ends_with(".*");
    if (lead && tail) {
        // "*.*" is both at once with nothing between: no rule rather than a guess.
        if (t.size() < 4) return std::nullopt;
        // Cuts two characters from both ends: "*.google.*" has 10, leaving the 6 of "google" and
        // the rule "keyword:google".
        return "keyword:" + domain_to_ascii(t.substr(2, t.size() - 4));
    }
    if (lead) return "domain:" + domain_to_ascii(t.substr(2));
    if (tail) {
        // "google.*" becomes "regexp:^google\.". Conversion and lower-casing come before escaping,
        // so they work on the plain name and not on inserted backslashes.
        const std::string stem = unicode_lower(domain_to_ascii(t.substr(0, t.size() - 2)));
        return "regexp:^" + escape_pattern(stem, false) + "\\.";
    }
    if (t.find('*') != std::string::npos)
        return "regexp:" + escape_pattern(unicode_lower(domain_to_ascii(t)), true);
    return "domain:" + domain_to_ascii(t);
}

std::optional<std::string> domain_rule_refusal(std::string_view rule) {
    constexpr std::string_view kRegexp = "regexp:";
    if (!rule.starts_with(kRegexp)) return std::nullopt;
    return core_regex_refusal(rule.substr(kRegexp.size()));
}

std::optional<std::string> to_cidr(std::string_view input) {
    const std::string_view t = text::trim(input);
    const size_t slash = t.find('/');
    if (slash != std::string_view::npos) {
        auto addr = text::parse_ipv4_u32(t.substr(0, slash));
        if (!addr) return std::nullopt;
        std::string_view prefix = t.substr(slash + 1);
        // One plus sign is dropped; "/+" is then empty and refused, and a second plus fails the
        // digit test.
        if (!prefix.empty() && prefix.front() == '+') prefix.remove_prefix(1);
        if (prefix.empty()) return std::nullopt;
        unsigned value = 0;
        for (char c : prefix) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Stopping inside the loop keeps value from overflowing on a long run of digits;
            // leading zeros pass, so "/08" reads as 8.
            if (value > 255) return std::nullopt;
        }
        if (value > 32 || is_loopback_or_multicast(*addr)) return std::nullopt;
        return text::format_ipv4(*addr) + "/" + std::to_string(value);
    }
    auto addr = text::parse_ipv4_u32(t);
    if (!addr || is_loopback_or_multicast(*addr) || *addr == 0 || *addr == 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return text::format_ipv4(*addr) + "/32";
}

std::vector<std::string> cidr_list(const json& array) {
    std::vector<std::string> out;
    // A value that is not an array counts as an empty list.
    if (!array.is_array()) return out;
    for (const auto& e : array) {
        auto s = json_read::as_string(e);
        if (!s) continue;
        if (auto c = to_cidr(*s)) out.push_back(std::move(*c));
    }
    return out;
}

void add_unique_ipv4(std::vector<uint32_t>& list, std::string_view input) {
    std::string_view t = text::trim(input);
    t = t.substr(0, t.find('/'));
    auto addr = text::parse_ipv4_u32(t);
    if (!addr || is_loopback_or_multicast(*addr) || *addr == 0 || *addr == 0xFFFFFFFFu) return;
    if (std::find(list.begin(), list.end(), *addr) != list.end()) return;
    list.push_back(*addr);
}

std::optional<std::string> json_tag(const json& value) { return json_read::get_string(value, "tag"); }

std::optional<std::string> ipv4_text_opt(const std::optional<uint32_t>& ipv4) {
    if (!ipv4) return std::nullopt;
    return text::format_ipv4(*ipv4);
}

}  // namespace pelbux::config
