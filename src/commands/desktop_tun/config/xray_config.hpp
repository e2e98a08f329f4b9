// The core's configuration for the full tunnel and for phone mode, as compact JSON text with the
// keys of every object in ascending byte order. The same inputs always give the same bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/core_sockets.hpp"
#include "commands/desktop_tun/config/fingerprint.hpp"
#include "commands/desktop_tun/config/ladder.hpp"
#include "commands/desktop_tun/config/phone_target.hpp"
#include "commands/desktop_tun/config/resolve.hpp"
#include "commands/desktop_tun/config/uplink.hpp"

namespace pelbux::config {

using nlohmann::json;

// The rung a configuration starts on and the state of the local exit.
struct RungSelection {
    Rung rung;
    size_t local_exit_transport = 0;  // clamped to the local exit's last transport
    bool local_exit_off = false;
};

struct XrayConfigInputs {
    uint32_t server_ipv4 = 0;  // host order; the address every rung outbound dials
    uint16_t xray_port = 0;
    std::string vless_uuid;
    std::string server_domain;
    std::string tun_name;
    std::optional<std::string> connect_config;
    std::optional<Uplink> uplink;
    Ladder ladder;
    CoreSockets sockets = default_core_sockets();  // the API and probe inbounds' sockets
    RungSelection selection;
    TlsFingerprint tls_fingerprint;
    // A smaller TCP segment for every outbound than the builders' own (a path that drops
    // full-size packets and sends no "fragmentation needed" back); none keeps theirs.
    std::optional<uint32_t> tcp_max_seg;
};

// What the builders take from the process: the name resolver and the probe password. The
// defaults are the system resolver and the process's own password.
struct BuildEnv {
    const Resolver* resolver = nullptr;
    std::optional<std::string> probe_password;

    const Resolver& resolver_or_system() const { return resolver ? *resolver : system_resolver(); }
    std::string password() const;
};

// The full-tunnel document and its text. Blocks on name lookups (local exit, relays). An empty
// ladder is built as the one rung (0, 0).
json build_tunnel_xray_document(const XrayConfigInputs& in, const BuildEnv& env = {});
std::string build_tunnel_xray_config(const XrayConfigInputs& in, const BuildEnv& env = {});

// Phone mode: all traffic to the phone's SOCKS5 proxy; no ladder, balancers or API.
json build_phone_xray_document(const ValidatedPhoneProxy& phone, const std::string& tun_name,
                               const std::optional<Uplink>& uplink, const CoreSockets& sockets,
                               const BuildEnv& env = {});
std::string build_phone_xray_config(const ValidatedPhoneProxy& phone, const std::string& tun_name,
                                    const std::optional<Uplink>& uplink,
                                    const CoreSockets& sockets, const BuildEnv& env = {});

// A domain rule of the connect configuration that the core could not load (a "regexp:" rule whose
// expression it refuses), and the reason. The builder leaves such rules out.
struct RefusedDomainRule {
    std::string rule;
    std::string reason;
};
// The rules the full-tunnel builder leaves out for that reason, each once, in list order.
std::vector<RefusedDomainRule> refused_domain_rules(const std::optional<std::string>& connect_config);

// The DNS "hosts" object both modes share: the connectivity-check names the core answers itself.
json connectivity_dns_hosts();

}  // namespace pelbux::config
