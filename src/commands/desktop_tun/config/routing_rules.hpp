// The routing rules of the full tunnel and the conversions of domain patterns and address texts
// they are built from. The core takes the first rule that matches, so order is behaviour.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelbux::config {

using nlohmann::json;

struct RoutingInputs {
    uint32_t server_ipv4 = 0;
    std::optional<uint32_t> local_exit_ipv4;
    std::vector<uint32_t> relay_ipv4s;
    std::vector<std::string> relay_names;
    std::optional<std::string> local_exit_name;
    std::vector<std::string> bypass_domains;
    std::vector<std::string> bypass_ips;
    std::vector<std::string> proxy_domains;
    std::vector<std::string> proxy_noloc_domains;
    std::vector<std::string> proxy_ips;
    std::vector<std::string> proxy_noloc_ips;
    bool default_direct = false;
    bool local_exit_off = false;
    std::vector<std::string> probe_host_rules;
    size_t rung_count = 0;
};

// The "rules" list, in the core's order of evaluation.
json build_routing_rules(const RoutingInputs& in);

// A user or service domain pattern as a core domain rule ("domain:", "full:", "keyword:",
// "regexp:"). None for an absent text (a non-text list element) and for the pattern "*.*".
// The core compares rules with the lower-cased ASCII form of a name and does neither itself for
// a "regexp:" rule nor an IDN conversion for any: a rule that is or becomes a regexp is
// lower-cased, and non-ASCII labels are written in Punycode ("xn--").
std::optional<std::string> domain_rule(const std::optional<std::string>& pattern);

// Why the core would refuse to load a domain rule (a "regexp:" rule whose expression it cannot
// compile), or nothing.
std::optional<std::string> domain_rule_refusal(std::string_view rule);

// "a.b.c.d" -> "a.b.c.d/32"; "a.b.c.d/n" kept (n <= 32, an optional "+"); loopback, multicast
// and (without a prefix) 0.0.0.0 and 255.255.255.255 refused.
std::optional<std::string> to_cidr(std::string_view text);
// The text elements of an array through to_cidr; others skipped, duplicates kept.
std::vector<std::string> cidr_list(const json& array);

// Appends the address of the text (trimmed, cut at "/") unless it is not an address, loopback,
// multicast, 0.0.0.0, 255.255.255.255 or already listed.
void add_unique_ipv4(std::vector<uint32_t>& list, std::string_view text);

std::optional<std::string> json_tag(const json& value);
std::optional<std::string> ipv4_text_opt(const std::optional<uint32_t>& ipv4);

// The service's fixed rules, from the build settings.
std::string service_domain_rule();
std::vector<std::string> voice_service_patterns();
std::vector<std::string> cloud_storage_rules();

}  // namespace pelbux::config
