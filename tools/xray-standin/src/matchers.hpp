// The matchers of routing rules and DNS host names, with the core's rule syntax: domain rules
// ("domain:", "full:", "keyword:", "regexp:", plain substring), address ranges (CIDR and
// "geoip:private"), port lists ("53", "19000-19999,50000-65535") and network lists ("tcp,udp").
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace re2 {
class RE2;
}

namespace pelbux::standin {

struct DomainMatcher {
    enum class Kind { Full, Domain, Keyword, Regexp, Plain };
    Kind kind = Kind::Plain;
    std::string value;  // lower-cased except for regexps
    std::shared_ptr<const re2::RE2> re;
    bool match(std::string_view host) const;  // host in any case
};

// Parses one rule text. Failures name the cause ("failed to parse regexp ...").
Result<DomainMatcher, std::string> parse_domain_rule(const std::string& rule);

// An IPv4 or IPv6 range; IPv4 addresses are kept as IPv4-mapped IPv6 so one compare serves both.
// A range matches only addresses of its own family ("::/0" is every IPv6 address, no IPv4 one).
struct IpRange {
    std::array<uint8_t, 16> addr{};
    int prefix = 0;  // in bits of the 128-bit form
    bool v4 = true;
    bool match(const std::array<uint8_t, 16>& ip) const;
};

// "10.0.0.0/8", "1.2.3.4" (a host), "::/0", "geoip:private" (several ranges).
Result<std::vector<IpRange>, std::string> parse_ip_rule(const std::string& rule);

// Parses a literal IPv4/IPv6 address into the 128-bit form.
std::optional<std::array<uint8_t, 16>> parse_ip(std::string_view text);
std::optional<std::array<uint8_t, 16>> ipv4_mapped(uint32_t host_order);

struct PortRange {
    uint16_t lo = 0;
    uint16_t hi = 0;
};
Result<std::vector<PortRange>, std::string> parse_port_list(const std::string& text);
bool port_match(const std::vector<PortRange>& ranges, uint16_t port);

struct NetworkSet {
    bool tcp = false;
    bool udp = false;
    bool unix_socket = false;  // "unix": an inbound's listener on a Unix socket
};
Result<NetworkSet, std::string> parse_network_list(const std::string& text);

}  // namespace pelbux::standin
