/*
 * Turns the text of routing rules into matchers for domains, IP ranges, ports and networks, and
 * tests values against them. Parsing does the checking and normalising once, and a bad rule comes
 * back as an error text; the match functions rely on that form and have no failure to report.
 * Addresses of both families share a 16-byte layout, with IPv4 stored as ::ffff:a.b.c.d, so one
 * prefix comparison serves both.
 */
#include "matchers.hpp"

#include <re2/re2.h>

#include <arpa/inet.h>

#include <cstring>

#include "common/text.hpp"

namespace pelbux::standin {
namespace {

std::string lower(std::string_view s) { return text::to_lower_ascii(s); }

std::string trim_ascii(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// The private ranges of the stand-in's built-in "geoip:private". The documentation networks
// (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24) and 198.18.0.0/15 are deliberately left out:
// the test network's "internet" lives on them and must count as public.
constexpr const char* kPrivateRanges[] = {
    "0.0.0.0/8",     "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",  "169.254.0.0/16",
    "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4",   "240.0.0.0/4",  "255.255.255.255/32",
    "::1/128",       "::/128",         "fc00::/7",      "fe80::/10",
};

// Accepts an address with or without a prefix length; without one the range is that single
// address. Prefix digits are checked before std::stoi so that it cannot throw.
Result<IpRange, std::string> parse_cidr(const std::string& rule) {
    std::string addr_text = rule;
    std::optional<int> prefix;
    if (auto slash = rule.find('/'); slash != std::string::npos) {
        addr_text = rule.substr(0, slash);
        std::string p = rule.substr(slash + 1);
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
            return unexpected("invalid IP: " + rule);
        prefix = std::stoi(p);
    }
    auto ip = parse_ip(addr_text);
    if (!ip) return unexpected("invalid IP: " + rule);
    bool v4 = addr_text.find(':') == std::string::npos;
    int max = v4 ? 32 : 128;
    int p = prefix.value_or(max);
    if (p > max) return unexpected("invalid IP: " + rule);
    return IpRange{*ip, v4 ? p + 96 : p, v4};
}

}  // namespace

// Expects value in lower case, as parse_domain_rule leaves it for every kind but Regexp; only the
// host is lowered here.
bool DomainMatcher::match(std::string_view host_any_case) const {
    std::string host = lower(host_any_case);
    switch (kind) {
        case Kind::Full:
            return host == value;
        case Kind::Domain:
            if (host.size() < value.size() || host.compare(host.size() - value.size(), value.size(), value) != 0)
                return false;
            return host.size() == value.size() || host[host.size() - value.size() - 1] == '.';
        case Kind::Keyword:
        case Kind::Plain:
            return host.find(value) != std::string::npos;
        case Kind::Regexp:
            return re && re2::RE2::PartialMatch(host, *re);
    }
    return false;
}

Result<DomainMatcher, std::string> parse_domain_rule(const std::string& rule) {
    DomainMatcher m;
    // Tests one prefix and, if it fits, stores the kind and the rest of the rule. A failed try
    // leaves m untouched, so tries can be chained.
    auto take = [&](std::string_view prefix, DomainMatcher::Kind kind) {
        if (!text::starts_with(rule, prefix)) return false;
        m.kind = kind;
        m.value = rule.substr(prefix.size());
        return true;
    };
    // The pattern keeps its case, unlike the other kinds: lowering it would change its meaning,
    // for example "\S" into "\s".
    if (take("regexp:", DomainMatcher::Kind::Regexp)) {
        // The core compiles with Go's regexp package, whose syntax is RE2's: no look-around or
        // back-references, "(?i)" and the like accepted. Go has no "\C" (any byte); RE2 does.
        for (size_t i = 0; i + 1 < m.value.size(); ++i) {
            if (m.value[i] != '\\') continue;
            if (m.value[i + 1] == 'C')
                return unexpected("failed to parse regexp: " + m.value + " > invalid escape sequence: `\\C`");
            // Skips the escaped character, so in an escaped backslash followed by "C" the second
            // backslash is not read as the start of "\C".
            ++i;
        }
        // The core's regular expressions search anywhere in the name unless anchored.
        re2::RE2::Options options;
        // RE2 would otherwise print its own message for a bad pattern; the error is returned
        // instead.
        options.set_log_errors(false);
        // RE2 objects cannot be copied; the shared pointer lets copies of the matcher use one
        // compiled pattern.
        auto re = std::make_shared<const re2::RE2>(m.value, options);
        if (!re->ok()) return unexpected("failed to parse regexp: " + m.value + " > " + re->error());
        m.re = std::move(re);
        return m;
    }
    if (take("domain:", DomainMatcher::Kind::Domain) || take("full:", DomainMatcher::Kind::Full) ||
        take("keyword:", DomainMatcher::Kind::Keyword)) {
        m.value = lower(m.value);
        return m;
    }
    // These prefixes are refused explicitly, since the fallback below would accept them as plain
    // text to search for in host names.
    if (text::starts_with(rule, "geosite:") || text::starts_with(rule, "ext:"))
        return unexpected("failed to load geosite: " + rule +
                          " > the stand-in core ships no site lists");
    if (text::starts_with(rule, "dotless:"))
        return unexpected("unsupported domain rule: " + rule);
    m.kind = DomainMatcher::Kind::Plain;
    m.value = lower(rule);
    return m;
}

bool IpRange::match(const std::array<uint8_t, 16>& ip) const {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    bool ip_v4 = std::memcmp(ip.data(), kMapped, 12) == 0;
    // The families are kept apart even for a prefix of zero, so "::/0" does not cover IPv4
    // addresses.
    if (ip_v4 != v4) return false;
    int full = prefix / 8, rest = prefix % 8;
    if (std::memcmp(ip.data(), addr.data(), static_cast<size_t>(full)) != 0) return false;
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (ip[static_cast<size_t>(full)] & mask) == (addr[static_cast<size_t>(full)] & mask);
}

// Takes the address in host byte order: 0x0A000001 becomes ::ffff:10.0.0.1.
std::optional<std::array<uint8_t, 16>> ipv4_mapped(uint32_t host_order) {
    std::array<uint8_t, 16> a{};
    a[10] = a[11] = 0xFF;
    a[12] = static_cast<uint8_t>(host_order >> 24);
    a[13] = static_cast<uint8_t>(host_order >> 16);
    a[14] = static_cast<uint8_t>(host_order >> 8);
    a[15] = static_cast<uint8_t>(host_order);
    return a;
}

std::optional<std::array<uint8_t, 16>> parse_ip(std::string_view text_in) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string t(text_in);
    if (auto v4 = text::parse_ipv4_u32(t)) return ipv4_mapped(*v4);
    in6_addr a6{};
    if (t.find(':') != std::string::npos && inet_pton(AF_INET6, t.c_str(), &a6) == 1) {
        std::array<uint8_t, 16> a{};
        std::memcpy(a.data(), &a6, 16);
        return a;
    }
    return std::nullopt;
}

// One rule may stand for many ranges, hence the vector. The "geoip:" prefix must be in lower case,
// but the name after it may be in any case.
Result<std::vector<IpRange>, std::string> parse_ip_rule(const std::string& rule_in) {
    std::string rule = trim_ascii(rule_in);
    std::vector<IpRange> out;
    if (text::starts_with(rule, "geoip:")) {
        if (lower(rule) != "geoip:private")
            return unexpected("failed to load geoip: " + rule.substr(6) +
                              " > the stand-in core knows only geoip:private");
        for (const char* r : kPrivateRanges) out.push_back(parse_cidr(r).value());
        return out;
    }
    if (text::starts_with(rule, "ext:")) return unexpected("failed to load " + rule);
    auto r = parse_cidr(rule);
    if (!r) return unexpected(r.error());
    out.push_back(*r);
    return out;
}

// Reads comma-separated ports and inclusive ranges: "80, 1000-2000" gives {80, 80} and {1000,
// 2000}. One bad item rejects the whole list, and so does a range whose ends are reversed.
Result<std::vector<PortRange>, std::string> parse_port_list(const std::string& text_in) {
    std::vector<PortRange> out;
    auto bad = [&] { return unexpected("invalid port range: " + text_in); };
    size_t start = 0;
    // The "<=" gives the empty item after a trailing comma its turn, so "80," is an error, as is
    // an empty text.
    while (start <= text_in.size()) {
        size_t comma = text_in.find(',', start);
        std::string item = trim_ascii(text_in.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        auto num = [&](const std::string& s) -> std::optional<uint16_t> {
            // At most five digits pass, so std::stoi can neither throw nor overflow.
            if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
            int v = std::stoi(s);
            if (v > 65535) return std::nullopt;
            return static_cast<uint16_t>(v);
        };
        if (auto dash = item.find('-'); dash != std::string::npos) {
            auto lo = num(trim_ascii(item.substr(0, dash)));
            auto hi = num(trim_ascii(item.substr(dash + 1)));
            if (!lo || !hi || *lo > *hi) return bad();
            out.push_back({*lo, *hi});
        } else {
            auto v = num(item);
            if (!v) return bad();
            out.push_back({*v, *v});
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Both ends are included; an empty list matches no port.
bool port_match(const std::vector<PortRange>& ranges, uint16_t port) {
    for (const auto& r : ranges)
        if (port >= r.lo && port <= r.hi) return true;
    return false;
}

// Names may be in any case and may repeat. An empty item is an unknown network, so an empty text
// fails instead of giving an empty set.
Result<NetworkSet, std::string> parse_network_list(const std::string& text_in) {
    NetworkSet n;
    size_t start = 0;
    while (true) {
        size_t comma = text_in.find(',', start);
        std::string item = lower(trim_ascii(text_in.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (item == "tcp") n.tcp = true;
        else if (item == "udp") n.udp = true;
        else if (item == "unix") n.unix_socket = true;
        else return unexpected("unknown network: " + text_in);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return n;
}

}  // namespace pelbux::standin
