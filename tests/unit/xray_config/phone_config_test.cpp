/*
 * Checks the complete core configuration for phone mode, in which traffic leaves through a SOCKS
 * proxy on the phone and not through rungs. Both tests go through build_phone, which builds the
 * text with a fixed probe password and parses it back, so that parts can be compared as JSON. One
 * test covers the bare form, the other a login and an uplink together with the full rule list.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "pelbux/xray_settings.hpp"

namespace pelbux::config {
namespace {

using nlohmann::json;

// An empty user means no login, and the outbound then has no "users" key at all.
ValidatedPhoneProxy phone(std::string user = "", std::string pass = "") {
    return {std::move(user), std::move(pass), {192, 168, 43, 1}, 1080};
}

json build_phone(const ValidatedPhoneProxy& p, const std::optional<Uplink>& uplink) {
    BuildEnv env;
    env.probe_password = "pw";
    auto doc = json_read::parse(build_phone_xray_config(p, "pelbux0", uplink, core_sockets("/run/pelbux"), env));
    EXPECT_TRUE(doc);
    // The check above doesn't stop the function, so a text that fails to parse becomes an empty
    // object here and is never dereferenced.
    return doc.value_or(json::object());
}

TEST(PhoneConfig, WithoutLoginOrUplink) {
    auto c = build_phone(phone(), std::nullopt);
    std::vector<std::string> top;
    // The JSON library keeps object keys sorted, so the expected list is alphabetical whatever
    // order the builder writes.
    for (auto it = c.begin(); it != c.end(); ++it) top.push_back(it.key());
    EXPECT_EQ(top, (std::vector<std::string>{"dns", "inbounds", "log", "outbounds", "routing"}));
    EXPECT_EQ(c["outbounds"][0], json::parse(R"({"tag":"phone","protocol":"socks",
      "settings":{"servers":[{"address":"192.168.43.1","port":1080}]},"mux":{"enabled":false},
      "streamSettings":{"sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":10,"tcpUserTimeout":15000}}})"));
    EXPECT_EQ(c["outbounds"][1], json::parse(R"({"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"UseIP"}})"));
    EXPECT_EQ(testing::tags_of(c["outbounds"]), (std::vector<std::string>{"phone", "direct", "dns-out", "block"}));
    EXPECT_EQ(c["dns"]["servers"], json::parse(R"(["tcp://77.88.8.8","tcp://8.8.8.8"])"));
    EXPECT_EQ(c["inbounds"][1]["settings"]["accounts"], json::parse(R"([{"user":"probe","pass":"pw"}])"));
    EXPECT_EQ(c["inbounds"][0]["sniffing"]["routeOnly"], false);
    // Phone mode's device has the full tunnel's MTU: the path's cost is per packet there too.
    EXPECT_EQ(c["inbounds"][0]["tag"], "tun-in");
    EXPECT_EQ(c["inbounds"][0]["settings"], (json{{"name", "pelbux0"}, {"MTU", pelbux::settings::kTunMtu}}));
}

TEST(PhoneConfig, LoginUplinkAndRules) {
    auto c = build_phone(phone("u", "p"), Uplink{"wlan0", "192.168.43.20"});
    EXPECT_EQ(c["outbounds"][0]["settings"]["servers"][0]["users"], json::parse(R"([{"user":"u","pass":"p"}])"));
    EXPECT_EQ(c["outbounds"][0]["sendThrough"], "192.168.43.20");
    // The keep-alive values and the uplink binding share one "sockopt" object; neither may
    // overwrite the other.
    EXPECT_EQ(c["outbounds"][0]["streamSettings"]["sockopt"], json::parse(R"({"interface":"wlan0","mark":255,
      "tcpKeepAliveIdle":30,"tcpKeepAliveInterval":10,"tcpUserTimeout":15000})"));
    EXPECT_EQ(c["outbounds"][1]["streamSettings"], json::parse(R"({"sockopt":{"interface":"wlan0","mark":255}})"));
    // The first matching rule wins. The phone's own address must go direct before the last rule
    // sends the rest to the phone, and private ranges come before "::/0" so that private IPv6
    // isn't blocked.
    EXPECT_EQ(c["routing"], json::parse(R"({"domainStrategy":"AsIs","rules":[
      {"type":"field","inboundTag":["dns-app"],"outboundTag":"phone"},
      {"type":"field","inboundTag":["tun-in"],"port":"53","outboundTag":"dns-out"},
      {"type":"field","ip":["geoip:private","127.0.0.0/8","192.168.43.1/32"],"outboundTag":"direct"},
      {"type":"field","ip":["::/0"],"outboundTag":"block"},
      {"type":"field","network":"udp","port":"443","outboundTag":"block"},
      {"type":"field","network":"tcp,udp","outboundTag":"phone"}]})"));
    const std::string text = json_read::dump_compact(c);
    for (const char* absent : {"\"api\"", "balancers", "api-in", "rung-"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }
}

}  // namespace
}  // namespace pelbux::config
