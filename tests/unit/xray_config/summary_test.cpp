// The connection summary over written configurations, the path text and the bypass list.
#include <gtest/gtest.h>

#include "commands/desktop_tun/config/summary.hpp"
#include "fixtures.hpp"
#include "pelbux/xray_settings.hpp"

namespace pelbux::config {
namespace {

using nlohmann::json;
using testing::ip;

// Checks the text a user sees about a connection and the list of addresses kept outside the
// tunnel. The summary tests pass either a configuration built through the fixtures or a few lines
// of hand-written JSON to connection_summary_lines, together with the inputs made here, and
// compare whole lines by index, so both the wording and the order of lines are fixed. The bypass
// tests give bypass_hosts a connect document and compare the ordered result. Each test changes its
// own copy of the inputs, so no state passes between tests.
SummaryInputs summary_in() {
    SummaryInputs s;
    s.version = "1.17.0";
    s.server_host = "node.pelbux.example";
    s.server_ipv4 = ip("198.51.100.7");
    s.tls_fingerprint.fingerprint = "helloios_14";
    s.config_source = "server";
    return s;
}

TEST(Summary, FullTunnelLines) {
    json doc = json::parse(R"({"mainServer":{"security":"reality","publicKey":"PK","serverName":"s",
      "transports":[{"kind":"vision","port":443}]},"relayServers":[{"host":"198.51.100.40"}],
      "nolocServer":{"host":"198.51.100.41","port":443,"publicKey":"P","serverName":"n"},
      "proxyDomains":["a.example","b.example"],"proxyNolocDomains":["*.ru"]})");
    auto in = testing::inputs(doc, {{0, 0}, {1, 0}});
    in.uplink = Uplink{"eth0", "192.168.1.5"};
    const json c = testing::build(in);
    auto s = summary_in();
    s.tls_fingerprint.canary = "helloios_13";
    // The rule total is read from the built document, so a new routing rule without domains does
    // not break this test. The bypass and proxy counts below are fixed numbers and do change with
    // the domain lists.
    const size_t rules = c["routing"]["rules"].size();
    EXPECT_EQ(connection_summary_lines(c, s), (std::vector<std::string>{
        "[desktop] ═══ СВОДКА ПОДКЛЮЧЕНИЯ ═══",
        "[desktop] Клиент: PELBUX 1.17.0 | linux x86_64",
        "[desktop] Сервер: node.pelbux.example → 198.51.100.7",
        "[desktop] Транспорт: VLESS+REALITY / TCP :443 (Vision)",
        "[desktop] Отпечаток TLS: helloios_14 (канареечная смена — подтверждается первой пробой)",
        "[desktop] Конфиг: получен с сервера | mux: вкл",
        "[desktop] Xray routing: " + std::to_string(rules) + " правил, bypass: 8, proxy: 7",
        "[desktop] Direct outbound: sendThrough=192.168.1.5, interface=eth0",
        "[desktop] DNS серверов: 7 (direct-dns Yandex: да)",
        "[desktop] Маршрут заграницы: клиент->MSK->выход | relay(РФ): вкл | noloc: вкл",
    }));
    EXPECT_EQ(node_description(c, s.server_ipv4, 443), "через MSK→198.51.100.7:443");
}

TEST(Summary, BareOutboundAndSources) {
    // A nearly empty configuration shows the fallbacks: without streamSettings the transport reads
    // as TLS over TCP, and without routing or mux the counts are 0 and mux is off.
    const json c = json::parse(R"({"outbounds":[{"settings":{"vnext":[{"port":2053}]}},{"tag":"direct"}]})");
    auto s = summary_in();
    s.config_source = "Server";
    auto lines = connection_summary_lines(c, s);
    ASSERT_EQ(lines.size(), 8u);  // no direct-outbound line, no DNS line
    EXPECT_EQ(lines[3], "[desktop] Транспорт: VLESS+TLS / TCP :2053");
    EXPECT_EQ(lines[4], "[desktop] Отпечаток TLS: helloios_14");
    EXPECT_EQ(lines[5], "[desktop] Конфиг: неизвестно | mux: выкл");
    EXPECT_EQ(lines[6], "[desktop] Xray routing: 0 правил, bypass: 0, proxy: 0");
    EXPECT_EQ(lines[7], "[desktop] Маршрут заграницы: клиент->выход напрямую | relay(РФ): выкл | noloc: выкл");
    // The port found in the first outbound wins over the last argument, so 2053 is shown and not
    // 443. The empty object on the next line has no port, and there 443 is used.
    EXPECT_EQ(node_description(c, ip("198.51.100.7"), 443), "узел 198.51.100.7:2053");
    EXPECT_EQ(node_description(json::object(), ip("198.51.100.7"), 443), "узел 198.51.100.7:443");
    EXPECT_EQ(config_source_text(std::string("cache")), "из кэша (сервер был недоступен)");
    EXPECT_EQ(config_source_text(std::string("default")), "ДЕФОЛТ-фоллбэк (сервер недоступен!)");
    EXPECT_EQ(config_source_text(std::nullopt), "неизвестно");
}

TEST(Summary, XhttpTransportText) {
    const json c = json::parse(R"({"outbounds":[{"settings":{"vnext":[{"port":8443}]},
      "streamSettings":{"network":"xhttp","security":"reality","xhttpSettings":{"path":"/p"}}}]})");
    // The path in parentheses comes from xhttpSettings; the plain TCP form above has none.
    EXPECT_EQ(connection_summary_lines(c, summary_in())[3], "[desktop] Транспорт: VLESS+REALITY / XHTTP :8443 (/p)");
}

TEST(Summary, CountDomainRulesByTag) {
    const json rules = json::parse(R"([{"outboundTag":"direct","domain":["a","b"]},{"balancerTag":"bal-main","domain":["c"]},
      {"outboundTag":5,"balancerTag":"bal-noloc","domain":["d"]},{"outboundTag":"direct"},{"balancerTag":"bal-voice","domain":["e"]}])");
    // The first rule gives two domains. The fourth has the right tag but no domain list and adds
    // nothing, so the result is 2.
    EXPECT_EQ(count_domain_rules(rules, {"direct"}), 2u);
    // The third rule has a number as its outboundTag, which must not stop the count from looking
    // at its balancerTag: one domain for bal-main plus one for bal-noloc makes 2, and bal-voice
    // stays out.
    EXPECT_EQ(count_domain_rules(rules, {"bal-main", "bal-noloc"}), 2u);
}

TEST(BypassHosts, FullTunnelAndPhone) {
    const json doc = json::parse(R"({"nodeIps":["node.example","127.0.0.1","198.51.100.7","198.51.100.8"," 198.51.100.8 "],
      "mainServer":{"host":"10.0.0.5/24"},"nolocServer":{"host":"noloc.example"},
      "relayServers":[{"host":"198.51.100.40"},3],"relayServer":{"host":"198.51.100.99"}})");
    auto list = ipv4_texts(bypass_hosts(std::nullopt, doc, ip("198.51.100.7")));
    EXPECT_EQ(list, (std::vector<std::string>{"198.51.100.7", "198.51.100.8", "10.0.0.5", "198.51.100.40",
                                              std::string(settings::kServiceIpv4)}));
    ValidatedPhoneProxy p{"", "", {192, 168, 43, 1}, 1080};
    // With a phone proxy the same document gives just the phone's address; its servers are not
    // reached directly in that mode.
    EXPECT_EQ(ipv4_texts(bypass_hosts(p, doc, ip("198.51.100.7"))), (std::vector<std::string>{"192.168.43.1"}));
}

// The node list is capped: 256 distinct addresses are taken and the rest counted, duplicates
// and the server itself neither taking a place nor counted; the servers named elsewhere in the
// configuration still get their routes.
TEST(BypassHosts, NodeIpsAreCappedAndTheRestCounted) {
    json doc = json::object();
    doc["nodeIps"] = json::array({"198.51.100.7", "10.1.0.1", "10.1.0.1"});
    for (int i = 2; i <= 300; ++i) doc["nodeIps"].push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    doc["nodeIps"].push_back("10.1.0.1");
    doc["mainServer"] = {{"host", "203.0.113.50"}};
    // Starts at a value that is no right answer, so the test notices if bypass_hosts leaves it
    // unwritten.
    size_t left_out = 99;
    auto list = ipv4_texts(bypass_hosts(std::nullopt, doc, ip("198.51.100.7"), &left_out));
    EXPECT_EQ(left_out, 300u - 256u);
    ASSERT_EQ(list.size(), 1u + 256u + 2u);  // the server, the nodes, the main server, the service
    // The server holds index 0, so the nth accepted node stands at index n.
    EXPECT_EQ(list[1], "10.1.0.1");
    EXPECT_EQ(list[256], "10.1.1.0");  // the 256th node
    EXPECT_EQ(list[257], "203.0.113.50");
    ValidatedPhoneProxy p{"", "", {192, 168, 43, 1}, 1080};
    (void)bypass_hosts(p, doc, ip("198.51.100.7"), &left_out);
    // The count was 44 after the first call; the phone path must write 0 and not leave the old
    // number behind.
    EXPECT_EQ(left_out, 0u);
}

TEST(Summary, PhoneLines) {
    ValidatedPhoneProxy p{"u", "p", {192, 168, 43, 1}, 1080};
    auto lines = phone_summary_lines("1.17.0", p);
    ASSERT_EQ(lines.size(), 5u);
    // The line says that a password is used but does not print it.
    EXPECT_EQ(lines[2], "[desktop] Выход: SOCKS5 телефона 192.168.43.1:1080 (вход по паролю: да)");
}

}  // namespace
}  // namespace pelbux::config
