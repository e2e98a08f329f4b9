// Phone mode: one TUN inbound and the probe inbound; everything leaves through the phone's SOCKS5
// proxy apart from local-network traffic, IPv6 (blocked) and QUIC (blocked).
#include "commands/desktop_tun/config/outbounds.hpp"
#include "commands/desktop_tun/config/probe_credentials.hpp"
#include "commands/desktop_tun/config/xray_config.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "pelbux/xray_settings.hpp"

namespace pelbux::config {
namespace {

// Holds no condition and no target yet: each caller adds what to match, and the add lambda below
// fills in the outbound tag.
json field_rule() {
    json r = json::object();
    r["type"] = "field";
    return r;
}

}  // namespace

// Sections refer to each other by tag: the rules name "dns-app", "tun-in", "phone", "direct",
// "dns-out" and "block", so renaming one means changing both places.
json build_phone_xray_document(const ValidatedPhoneProxy& phone, const std::string& tun_name,
                               const std::optional<Uplink>& uplink, const CoreSockets& sockets,
                               const BuildEnv& env) {
    const std::string phone_ip = text::format_ipv4(phone.ipv4);

    json dns = json::object();
    dns["tag"] = "dns-app";
    dns["hosts"] = connectivity_dns_hosts();
    dns["servers"] = json::array({"tcp://77.88.8.8", "tcp://8.8.8.8"});
    dns["queryStrategy"] = "UseIPv4";

    json sniffing = json::object();
    sniffing["enabled"] = true;
    sniffing["destOverride"] = json::array({"http", "tls", "quic"});
    // With routeOnly off, a sniffed host name replaces the destination address, so the outbound
    // receives the name instead of the IP.
    sniffing["routeOnly"] = false;
    sniffing["metadataOnly"] = false;
    json tun = json::object();
    tun["tag"] = "tun-in";
    tun["port"] = 0;
    tun["protocol"] = "tun";
    tun["settings"] = json{{"name", tun_name}, {"MTU", settings::kTunMtu}};
    tun["sniffing"] = std::move(sniffing);
    // Phone mode has no rungs, so the probe inbound gets the main account alone.
    json inbounds = json::array(
        {std::move(tun), build_probe_inbound(probe_credentials(sockets.probe, env.password()), 0)});

    json server = json::object();
    server["address"] = phone_ip;
    server["port"] = phone.port;
    // Either field alone counts as a login; with both empty, "users" is left out.
    if (phone.has_login()) {
        json user = json::object();
        user["user"] = phone.username;
        user["pass"] = phone.password;
        server["users"] = json::array({std::move(user)});
    }
    json phone_out = json::object();
    phone_out["tag"] = "phone";
    phone_out["protocol"] = "socks";
    phone_out["settings"] = json{{"servers", json::array({std::move(server)})}};
    phone_out["mux"] = json{{"enabled", false}};
    // Bind first: the binding replaces the whole stream settings, the keep-alive keys join it.
    bind_outbound_to_uplink(phone_out, uplink);
    json& sockopt = phone_out["streamSettings"]["sockopt"];
    // Indexing creates the missing levels as null when nothing was bound; an existing binding
    // keeps its interface and mark.
    if (!sockopt.is_object()) sockopt = json::object();
    sockopt["tcpKeepAliveIdle"] = 30;
    sockopt["tcpKeepAliveInterval"] = 10;
    sockopt["tcpUserTimeout"] = 15000;

    json direct = json::object();
    direct["tag"] = "direct";
    direct["protocol"] = "freedom";
    direct["settings"] = json{{"domainStrategy", "UseIP"}};
    bind_outbound_to_uplink(direct, uplink);

    json dns_out = json::object();
    dns_out["tag"] = "dns-out";
    dns_out["protocol"] = "dns";
    json block = json::object();
    block["tag"] = "block";
    block["protocol"] = "blackhole";
    // The core sends traffic that matches no rule to the first outbound, so the phone has to stay
    // first.
    json outbounds =
        json::array({std::move(phone_out), std::move(direct), std::move(dns_out), std::move(block)});

    // The first matching rule wins, so the order below matters.
    json rules = json::array();
    auto add = [&](json r, std::string_view target) {
        r["outboundTag"] = target;
        rules.push_back(std::move(r));
    };
    json r1 = field_rule();
    r1["inboundTag"] = json::array({"dns-app"});
    add(std::move(r1), "phone");
    json r2 = field_rule();
    r2["inboundTag"] = json::array({"tun-in"});
    r2["port"] = "53";
    add(std::move(r2), "dns-out");
    // The phone's own address is listed too, so connections to it do not loop through its proxy.
    json r3 = field_rule();
    r3["ip"] = json::array({"geoip:private", "127.0.0.0/8", phone_ip + "/32"});
    add(std::move(r3), "direct");
    // Comes after the private ranges, so local IPv6 addresses still go direct.
    json r4 = field_rule();
    r4["ip"] = json::array({"::/0"});
    add(std::move(r4), "block");
    // Dropping UDP 443 makes browsers fall back from QUIC to TCP; it must precede the catch-all.
    json r5 = field_rule();
    r5["network"] = "udp";
    r5["port"] = "443";
    add(std::move(r5), "block");
    // Matches all remaining TCP and UDP, so a rule added after it would not be reached.
    json r6 = field_rule();
    r6["network"] = "tcp,udp";
    add(std::move(r6), "phone");
    json routing = json::object();
    routing["domainStrategy"] = "AsIs";
    routing["rules"] = std::move(rules);

    json config = json::object();
    config["log"] = json{{"loglevel", "info"}};
    config["dns"] = std::move(dns);
    config["inbounds"] = std::move(inbounds);
    config["outbounds"] = std::move(outbounds);
    config["routing"] = std::move(routing);
    return config;
}

std::string build_phone_xray_config(const ValidatedPhoneProxy& phone, const std::string& tun_name,
                                    const std::optional<Uplink>& uplink, const CoreSockets& sockets,
                                    const BuildEnv& env) {
    return json_read::dump_compact(build_phone_xray_document(phone, tun_name, uplink, sockets, env));
}

}  // namespace pelbux::config
