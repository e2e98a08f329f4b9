// The connection summary logged after the core's configuration is written, the text naming the
// current path, and the addresses kept outside the tunnel. Read-only work on JSON and texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/fingerprint.hpp"
#include "commands/desktop_tun/config/phone_target.hpp"

namespace pelbux::config {

using nlohmann::json;

// Getters over the generated configuration; none when a step of the path is missing or of
// another type.
std::optional<std::string> outbound_network(const json* stream);
std::optional<std::string> outbound_security(const json* stream);
std::optional<uint64_t> outbound_vnext_port(const json* outbound);
std::optional<std::string> outbound_xhttp_path(const json* stream);
std::optional<std::string> outbound_user_flow(const json* outbound);
std::optional<bool> outbound_mux_enabled(const json* outbound);
std::optional<std::string> outbound_dialer_proxy(const json* outbound);
std::vector<std::string> collect_tags(const json& outbounds);
bool find_proxy_noloc(const std::vector<std::string>& tags);
bool has_direct_dns(const json& config);
size_t count_domain_rules(const json& rules, const std::vector<std::string>& tags);

// The configuration source as the summary names it ("server", "cache", "default", else unknown).
std::string config_source_text(const std::optional<std::string>& config_source);

struct SummaryInputs {
    std::string version;
    std::string server_host;
    uint32_t server_ipv4 = 0;
    TlsFingerprint tls_fingerprint;
    std::optional<std::string> config_source;
};

// The "[desktop] " lines of the full-tunnel summary, from the written configuration.
std::vector<std::string> connection_summary_lines(const json& config, const SummaryInputs& in);
// The "[desktop] " lines of the phone-mode summary.
std::vector<std::string> phone_summary_lines(std::string_view version, const ValidatedPhoneProxy& phone);

// "через MSK→ip:port" when the first outbound chains through a relay, else "узел ip:port".
std::string node_description(const json& config, uint32_t server_ipv4, uint16_t default_port);
// The same text for the outbound tagged `tag` (a rung the balancers were moved to without a new
// configuration); the default port when there is no such outbound.
std::string node_description_of(const json& config, std::string_view tag, uint32_t server_ipv4,
                                uint16_t default_port);

// The IPv4 addresses routed outside the tunnel: the phone alone in phone mode; otherwise the
// server, the configuration's node addresses and server hosts, and the service's fixed address.
// Of `nodeIps` the first kMaxNodeIps distinct addresses are taken; how many more there were goes
// to node_ips_left_out when given.
inline constexpr size_t kMaxNodeIps = 256;
std::vector<uint32_t> bypass_hosts(const std::optional<ValidatedPhoneProxy>& phone, const json& doc,
                                   uint32_t server_ipv4, size_t* node_ips_left_out = nullptr);
std::vector<std::string> ipv4_texts(const std::vector<uint32_t>& list);

}  // namespace pelbux::config
