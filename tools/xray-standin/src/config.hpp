// The checked configuration of the stand-in core. check_config accepts the document forms the
// client writes (TUN, dokodemo-door, SOCKS and HTTP inbounds; VLESS, freedom, SOCKS, blackhole and DNS
// outbounds; balancers; field rules; DNS servers and hosts; the API section) and refuses what a
// real core refuses, plus dangling references between tags, which the real core would only
// notice when traffic arrives.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "matchers.hpp"

namespace pelbux::standin {

struct SockOpt {
    std::optional<uint32_t> mark;
    std::string interface;
    int keep_alive_idle = 0;      // seconds
    int keep_alive_interval = 0;  // seconds
    int user_timeout_ms = 0;
    int max_seg = 0;
    std::string dialer_proxy;
};

struct Account {
    std::string user;
    std::string pass;
};

struct Inbound {
    std::string tag;
    std::string protocol;  // "tun", "dokodemo-door", "socks", "http"
    std::string listen = "0.0.0.0";
    uint16_t port = 0;
    // A listen address that is an absolute path: a Unix socket there, with the mode of its
    // ",MODE" suffix (octal) when given; no port then.
    std::string socket_path;
    std::optional<uint32_t> socket_mode;
    // The networks the inbound serves, as the core's proxy declares them: dokodemo-door its
    // "network" (tcp when absent), socks tcp only, http tcp and unix.
    NetworkSet networks{true, false, false};
    // tun
    std::string tun_name;
    int mtu = 1500;
    // socks, http
    bool password_auth = false;
    std::vector<Account> accounts;
    // dokodemo-door
    std::string forward_address;
    uint16_t forward_port = 0;
    // sniffing
    bool sniff = false;
    bool route_only = false;
    std::vector<std::string> dest_override;
};

struct Outbound {
    std::string tag;
    std::string protocol;  // "vless", "freedom", "socks", "blackhole", "dns"
    std::string send_through;
    SockOpt sockopt;
    // vless / socks server
    std::string address;
    uint16_t port = 0;
    std::string user_id;  // vless id, or socks user name
    std::string pass;     // socks password
    std::string flow;
    std::string encryption;  // vless: "none" or an ML-KEM text
    std::string network;   // stream network as written
    std::string security;  // "", "none", "tls", "reality"
    std::string server_name;
    std::string xhttp_host;           // xhttpSettings
    std::string xhttp_mode = "auto";  // xhttpSettings
    std::string xhttp_path = "/";     // xhttpSettings
    // freedom
    std::string domain_strategy = "AsIs";
};

struct Rule {
    std::vector<std::string> inbound_tags;
    std::vector<std::string> users;
    std::vector<DomainMatcher> domains;
    bool has_domain = false;
    std::vector<IpRange> ips;
    bool has_ip = false;
    std::vector<PortRange> ports;
    bool has_port = false;
    std::optional<NetworkSet> network;
    std::string outbound_tag;
    std::string balancer_tag;
};

struct Balancer {
    std::string tag;
    std::vector<std::string> selector;
};

struct DnsServer {
    std::string address;  // IP, or "localhost"
    uint16_t port = 53;
    bool tcp = false;
    std::string tag;
    std::vector<DomainMatcher> domains;
    bool skip_fallback = false;
};

struct HostEntry {
    DomainMatcher name;
    std::vector<std::string> addresses;
};

struct Config {
    std::vector<Inbound> inbounds;
    std::vector<Outbound> outbounds;  // the first is the default outbound
    std::vector<Rule> rules;
    std::vector<Balancer> balancers;
    std::string domain_strategy = "AsIs";
    std::string api_tag;  // empty without an "api" section
    std::string dns_tag;
    std::vector<DnsServer> dns_servers;
    std::vector<HostEntry> hosts;

    const Outbound* outbound(const std::string& tag) const;
    const Balancer* balancer(const std::string& tag) const;
};

// The whole check; the error is the cause as the core would name it.
Result<Config, std::string> check_config(const nlohmann::json& doc);

// Routing and DNS sections (config_routing.cpp); throw ConfigError.
struct ConfigError {
    std::string text;
};
void check_routing(const nlohmann::json& routing, Config& cfg);
void check_dns(const nlohmann::json& dns, Config& cfg);
void check_references(Config& cfg);

}  // namespace pelbux::standin
