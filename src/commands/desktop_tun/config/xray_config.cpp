#include "commands/desktop_tun/config/xray_config.hpp"

#include <algorithm>
#include <unordered_set>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/outbounds.hpp"
#include "commands/desktop_tun/config/probe_credentials.hpp"
#include "commands/desktop_tun/config/routing_rules.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "pelbux/xray_settings.hpp"

namespace pelbux::config {
namespace {

json default_mux() {
    json m = json::object();
    m["enabled"] = true;
    m["concurrency"] = -1;
    m["xudpConcurrency"] = 16;
    m["xudpProxyUDP443"] = "reject";
    return m;
}

json default_sniffing() {
    json s = json::object();
    s["enabled"] = true;
    s["destOverride"] = json::array({"http", "tls", "quic"});
    return s;
}

// The lists of the connect configuration that hold the user's and the service's domain patterns.
constexpr std::string_view kDomainListKeys[] = {"bypassDomains", "proxyDomains", "proxyNolocDomains"};

// One bad expression would stop the core from starting at all, so a rule it would refuse is left
// out of the routing rules and of the DNS servers alike (the connect names it in its log).
std::vector<std::string> domain_rules_of(const json& doc, std::string_view key,
                                         std::vector<RefusedDomainRule>* refused = nullptr) {
    std::vector<std::string> out;
    const json* list = json_read::get_array(doc, key);
    if (!list) return out;
    for (const auto& e : *list) {
        auto r = domain_rule(json_read::as_string(e));
        if (!r) continue;
        if (auto why = domain_rule_refusal(*r)) {
            if (refused) refused->push_back({std::move(*r), std::move(*why)});
            continue;
        }
        out.push_back(std::move(*r));
    }
    return out;
}

std::vector<std::string> cidrs_of(const json& doc, std::string_view key) {
    const json* list = json_read::get_array(doc, key);
    return list ? cidr_list(*list) : std::vector<std::string>{};
}

json tagged(std::string_view tag, std::string_view protocol) {
    json o = json::object();
    o["tag"] = tag;
    o["protocol"] = protocol;
    return o;
}

json balancer(std::string_view tag, std::string_view target) {
    json b = json::object();
    b["tag"] = tag;
    b["selector"] = json::array({target});
    return b;
}

json dns_server(std::string_view address, const std::vector<std::string>& domains,
                std::string_view tag) {
    json s = json::object();
    s["address"] = address;
    s["port"] = 53;
    s["domains"] = domains;
    s["skipFallback"] = true;
    s["tag"] = tag;
    return s;
}

// The core reads any spelling it does not know as UseIP, which asks for AAAA records too and
// hands IPv6 answers to an IPv4-only tunnel; so only a spelling it knows is passed on.
std::string known_query_strategy(const std::optional<std::string>& given) {
    static constexpr std::string_view kKnown[] = {
        "useip", "use_ip", "use-ip",
        "useip4", "useipv4", "use_ip4", "use_ipv4", "use_ip_v4", "use-ip4", "use-ipv4", "use-ip-v4",
        "useip6", "useipv6", "use_ip6", "use_ipv6", "use_ip_v6", "use-ip6", "use-ipv6", "use-ip-v6",
        "usesys", "usesystem", "use_sys", "use_system", "use-sys", "use-system"};
    if (given) {
        const std::string lower = text::to_lower_ascii(*given);
        for (std::string_view k : kKnown)
            if (lower == k) return *given;
    }
    return "UseIPv4";
}

}  // namespace

std::string BuildEnv::password() const {
    return probe_password ? *probe_password : ::pelbux::config::probe_password();
}

std::vector<RefusedDomainRule> refused_domain_rules(const std::optional<std::string>& connect_config) {
    const json doc = tunnel_config_document(connect_config);
    std::vector<RefusedDomainRule> all;
    for (std::string_view key : kDomainListKeys) domain_rules_of(doc, key, &all);
    std::vector<RefusedDomainRule> out;
    for (auto& r : all) {
        const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.rule == r.rule; });
        if (!seen) out.push_back(std::move(r));
    }
    return out;
}

json connectivity_dns_hosts() {
    json hosts = json::object();
    for (std::string_view h : settings::kDnsCheckHosts) hosts["full:" + std::string(h)] = "131.107.255.255";
    return hosts;
}

json build_tunnel_xray_document(const XrayConfigInputs& in, const BuildEnv& env) {
    const Resolver& resolver = env.resolver_or_system();
    const Ladder ladder = in.ladder.empty() ? Ladder{Rung{0, 0}} : in.ladder;

    // 1-2: the document and the values every outbound shares.
    const json doc = tunnel_config_document(in.connect_config);
    const FingerprintTexts fingerprint = fingerprint_texts(in.tls_fingerprint);
    const json* mux_ptr = json_read::get_object(doc, "mux");
    const json mux = mux_ptr ? *mux_ptr : default_mux();
    const json* dns_cfg = json_read::get_object(doc, "dns");
    const std::string query_strategy = known_query_strategy(
        dns_cfg ? json_read::get_string(*dns_cfg, "queryStrategy") : std::nullopt);
    const std::string domain_strategy =
        json_read::get_string(doc, "domainStrategy").value_or("IPIfNonMatch");
    const bool default_direct = json_read::get_bool(doc, "defaultDirect").value_or(false);

    // 3-4: domain and address lists.
    std::vector<std::string> bypass = domain_rules_of(doc, kDomainListKeys[0]);
    for (std::string_view d : settings::kBypassDomains) {
        std::string r = "domain:" + std::string(d);
        if (std::find(bypass.begin(), bypass.end(), r) == bypass.end()) bypass.push_back(std::move(r));
    }
    const auto proxy_domains = domain_rules_of(doc, kDomainListKeys[1]);
    const auto proxy_noloc_domains = domain_rules_of(doc, kDomainListKeys[2]);

    // 5-6: the local exit and its probe hosts.
    const auto local_exit =
        build_local_exit(doc, in.selection.local_exit_transport, in.vless_uuid, fingerprint, resolver);
    std::vector<std::string> probe_host_rules;
    for (const auto& h : noloc_probe_hosts(doc)) probe_host_rules.push_back("full:" + h);

    // 7: relays; a relay that gives no outbound keeps no tag, and rungs naming it go directly.
    // The relay list is worked out once: a configuration may carry thousands of relays, and
    // each pass over it copies every relay object.
    const std::vector<ServerTransport> relays = relay_transports(doc);
    const size_t relay_count = relays.size();
    std::vector<std::optional<std::string>> relay_tags(relay_count);
    std::vector<uint32_t> relay_ipv4s;
    std::vector<std::string> relay_names;
    std::unordered_set<uint32_t> seen_ipv4s;
    std::unordered_set<std::string> seen_names;
    json relay_outbounds = json::array();
    for (size_t j = 0; j < relay_count; ++j) {
        const std::string tag = "relay-" + std::to_string(j);
        auto relay = build_relay_outbound(relays, in.vless_uuid, j, tag, fingerprint, resolver);
        if (!relay) continue;
        relay_tags[j] = tag;
        if (relay->ipv4 && seen_ipv4s.insert(*relay->ipv4).second) relay_ipv4s.push_back(*relay->ipv4);
        if (relay->name && seen_names.insert(*relay->name).second) relay_names.push_back(*relay->name);
        relay_outbounds.push_back(std::move(relay->outbound));
    }

    // 8: the start index.
    size_t start = 0;
    for (size_t i = 0; i < ladder.size(); ++i) {
        if (ladder[i] == in.selection.rung) {
            start = i;
            break;
        }
    }

    // 9: sniffing, always route-only, never fake DNS (the core's DNS answers are real here).
    const json* sniff_ptr = json_read::get_object(doc, "sniffing");
    json sniffing = sniff_ptr ? *sniff_ptr : default_sniffing();
    sniffing["routeOnly"] = true;
    sniffing["metadataOnly"] = false;
    if (auto it = sniffing.find("destOverride"); it != sniffing.end() && it->is_array()) {
        json kept = json::array();
        for (const auto& e : *it) {
            if (!(e.is_string() && e.get_ref<const std::string&>() == "fakedns")) kept.push_back(e);
        }
        *it = std::move(kept);
    }

    // 10-11: DNS.
    std::vector<std::string> direct_domains = bypass;
    direct_domains.push_back(service_domain_rule());
    for (const auto& n : relay_names) direct_domains.push_back("full:" + n);
    if (local_exit && local_exit->name) direct_domains.push_back("full:" + *local_exit->name);
    json servers = json::array();
    servers.push_back(dns_server("77.88.8.8", direct_domains, "direct-dns"));
    servers.push_back(dns_server("8.8.8.8", direct_domains, "direct-dns-fallback"));
    if (local_exit && !proxy_noloc_domains.empty()) {
        servers.push_back(dns_server("77.88.8.8", proxy_noloc_domains, "noloc-dns"));
    }
    for (std::string_view s : {"77.88.8.8", "77.88.8.1", "8.8.8.8", "1.1.1.1"}) servers.push_back(s);
    json dns = json::object();
    dns["tag"] = "dns-app";
    dns["hosts"] = connectivity_dns_hosts();
    dns["servers"] = std::move(servers);
    dns["queryStrategy"] = query_strategy;

    // 12-15: outbounds.
    json direct = tagged("direct", "freedom");
    direct["settings"] = json{{"domainStrategy", "UseIP"}};
    bind_outbound_to_uplink(direct, in.uplink);

    std::vector<json> rungs;
    std::vector<json> voices;
    for (size_t i = 0; i < ladder.size(); ++i) {
        std::optional<std::string> dialer;
        if (ladder[i].relay < relay_tags.size()) dialer = relay_tags[ladder[i].relay];
        const std::string n = std::to_string(i);
        rungs.push_back(build_rung_outbound(doc, in.vless_uuid, in.server_domain, fingerprint,
                                            in.server_ipv4, in.xray_port, ladder[i].node,
                                            "rung-" + n, dialer, mux));
        if (!default_direct) {
            voices.push_back(build_rung_outbound(doc, in.vless_uuid, in.server_domain, fingerprint,
                                                 in.server_ipv4, in.xray_port, ladder[i].node,
                                                 "voice-rung-" + n, dialer, json{{"enabled", false}}));
        }
    }
    json outbounds = json::array();
    outbounds.push_back(rungs[start]);
    outbounds.push_back(std::move(direct));
    for (size_t i = 0; i < rungs.size(); ++i) {
        if (i != start) outbounds.push_back(std::move(rungs[i]));
    }
    for (auto& v : voices) outbounds.push_back(std::move(v));
    for (auto& r : relay_outbounds) outbounds.push_back(std::move(r));
    if (local_exit) outbounds.push_back(local_exit->outbound);
    outbounds.push_back(tagged("dns-out", "dns"));
    if (!default_direct) outbounds.push_back(tagged("block", "blackhole"));

    // 16: balancers.
    const std::string s = std::to_string(start);
    json balancers = json::array();
    balancers.push_back(balancer("bal-main", "rung-" + s));
    if (!default_direct) balancers.push_back(balancer("bal-voice", "voice-rung-" + s));
    if (local_exit && !in.selection.local_exit_off) balancers.push_back(balancer("bal-noloc", "proxy-noloc"));

    // 17: inbounds. The API inbound has no login of its own and its routing service can re-route
    // or un-tunnel all traffic, so it listens only on a Unix socket of mode 0600 in a root-only
    // directory. The core makes a socket listener for dokodemo-door only with the "unix" network,
    // and its API handler needs a fixed destination, or the first call ends the core.
    // The core's command form fixes this inbound and its service; only the handler service,
    // which would let it add inbounds and outbounds too, is left out.
    json tun = tagged("tun-in", "tun");
    tun["port"] = 0;
    tun["settings"] = json{{"name", in.tun_name}, {"MTU", settings::kTunMtu}};
    tun["sniffing"] = std::move(sniffing);
    json api_in = tagged("api-in", "dokodemo-door");
    api_in["listen"] = in.sockets.api + std::string(kSocketModeSuffix);
    api_in["settings"] = json{{"address", "127.0.0.1"}, {"port", kApiForwardPort}, {"network", "unix"}};
    const auto credentials = probe_credentials(in.sockets.probe, env.password());
    json inbounds = json::array({std::move(tun), std::move(api_in), build_probe_inbound(credentials, ladder.size())});

    // 18: routing.
    RoutingInputs ri;
    ri.server_ipv4 = in.server_ipv4;
    ri.local_exit_ipv4 = local_exit ? local_exit->ipv4 : std::nullopt;
    ri.relay_ipv4s = relay_ipv4s;
    ri.relay_names = relay_names;
    ri.local_exit_name = local_exit ? local_exit->name : std::nullopt;
    ri.bypass_domains = bypass;
    ri.bypass_ips = cidrs_of(doc, "bypassIps");
    ri.proxy_domains = proxy_domains;
    ri.proxy_noloc_domains = proxy_noloc_domains;
    ri.proxy_ips = cidrs_of(doc, "proxyIps");
    ri.proxy_noloc_ips = cidrs_of(doc, "proxyNolocIps");
    ri.default_direct = default_direct;
    ri.local_exit_off = in.selection.local_exit_off;
    ri.probe_host_rules = probe_host_rules;
    ri.rung_count = ladder.size();
    json routing = json::object();
    routing["domainStrategy"] = domain_strategy;
    routing["balancers"] = std::move(balancers);
    routing["rules"] = build_routing_rules(ri);

    // 19.
    json config = json::object();
    config["log"] = json{{"loglevel", "info"}};
    config["dns"] = std::move(dns);
    config["api"] = json{{"tag", "api"}, {"services", json::array({"RoutingService"})}};
    config["inbounds"] = std::move(inbounds);
    if (in.tcp_max_seg) {
        for (json& o : outbounds) {
            json* stream = o.is_object() && o.contains("streamSettings") ? &o["streamSettings"] : nullptr;
            if (!stream || !stream->is_object() || !stream->contains("sockopt")) continue;
            json& sockopt = (*stream)["sockopt"];
            if (sockopt.is_object() && sockopt.contains("tcpMaxSeg")) sockopt["tcpMaxSeg"] = *in.tcp_max_seg;
        }
    }
    config["outbounds"] = std::move(outbounds);
    config["routing"] = std::move(routing);
    return config;
}

std::string build_tunnel_xray_config(const XrayConfigInputs& in, const BuildEnv& env) {
    return json_read::dump_compact(build_tunnel_xray_document(in, env));
}

}  // namespace pelbux::config
