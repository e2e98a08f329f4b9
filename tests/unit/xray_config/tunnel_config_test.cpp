// The full-tunnel configuration as a whole: layout, outbound order, balancers, DNS, sniffing,
// the local exit's variants, determinism and the written form.
#include <set>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "pelbux/xray_settings.hpp"

namespace pelbux::config {
namespace {

using nlohmann::json;
using testing::build;
using testing::find_tag;
using testing::inputs;
using testing::ip;
using testing::table;
using testing::tags_of;

using Tags = std::vector<std::string>;

// Builds complete tunnel configurations from a connect document, a ladder of rungs and a table of
// resolved names, and checks the result as a whole. A rung is a pair: the first number picks a
// relay transport, the second a transport of the main server. Its tag comes from its place in the
// ladder, while the selection decides which rung stands first among the outbounds and which one
// the balancers name. The tests follow how one input shows up in outbounds, balancers, routing
// rules and DNS together, since those sections refer to one another by tag. The later ones cover
// stable output, ill-formed text and segment size.
const json kNoloc = json::parse(R"({"host":"noloc.example","port":443,"publicKey":"NPK","serverName":"n.example",
  "probeHosts":["probe.example"]})");

TEST(TunnelConfig, WithoutConnectConfig) {
    auto c = build(inputs(std::nullopt, {{0, 0}, {0, 1}}));
    // The order carries meaning: the core sends traffic that no rule matches to the first
    // outbound, so the starting rung leads. Then come direct, the other rungs, the voice twins in
    // ladder order and the two service outbounds.
    EXPECT_EQ(tags_of(c["outbounds"]), (Tags{"rung-0", "direct", "rung-1", "voice-rung-0", "voice-rung-1", "dns-out", "block"}));
    const json& r0 = c["outbounds"][0];
    // No connect configuration at all means mux off, plain TLS and an empty flow. That differs
    // from a document that is present but lacks the keys, which the next test covers.
    EXPECT_EQ(r0["mux"], json({{"enabled", false}}));
    EXPECT_EQ(r0["streamSettings"]["security"], "tls");
    EXPECT_EQ(r0["settings"]["vnext"][0]["users"][0]["flow"], "");
    EXPECT_EQ(tags_of(c["routing"]["balancers"]), (Tags{"bal-main", "bal-voice"}));
    EXPECT_EQ(c["api"], json::parse(R"({"tag":"api","services":["RoutingService"]})"));
    EXPECT_EQ(tags_of(c["inbounds"]), (Tags{"tun-in", "api-in", "probe-in"}));
    // The API on a Unix socket of mode 0600: the core listens there only with the "unix" network,
    // and its API handler needs the fixed destination.
    EXPECT_EQ(c["inbounds"][1], json::parse(R"({"tag":"api-in","listen":"/run/pelbux/core/api.sock,0600",
      "protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":15490,"network":"unix"}})"));
    EXPECT_EQ(c["inbounds"][2]["listen"], "/run/pelbux/core/probe.sock,0600");
    // Two rungs give three accounts; the single rung of the empty ladder below gives two. The
    // number is that of the rungs plus one.
    EXPECT_EQ(c["inbounds"][2]["settings"]["accounts"].size(), 3u);
    EXPECT_EQ(c["log"], json({{"loglevel", "info"}}));
    EXPECT_EQ(c["routing"]["domainStrategy"], "IPIfNonMatch");
    EXPECT_EQ(c["dns"]["queryStrategy"], "UseIPv4");
}

TEST(TunnelConfig, NonObjectDocumentUsesKeyDefaults) {
    // An array is valid JSON without any of the expected keys. It counts as a document that is
    // present, so the defaults for missing keys apply: mux on and the vision flow, unlike the case
    // above.
    auto c = build(inputs(json::array({1})));
    EXPECT_EQ(c["outbounds"][0]["mux"],
              json::parse(R"({"enabled":true,"concurrency":-1,"xudpConcurrency":16,"xudpProxyUDP443":"reject"})"));
    EXPECT_EQ(c["outbounds"][0]["settings"]["vnext"][0]["users"][0]["flow"], "xtls-rprx-vision");
}

TEST(TunnelConfig, DefaultDirect) {
    auto c = build(inputs(json{{"defaultDirect", true}}, {{0, 0}, {0, 1}}));
    // In this mode the voice twins, their balancer and the block outbound are gone; the rungs
    // stay.
    EXPECT_EQ(tags_of(c["outbounds"]), (Tags{"rung-0", "direct", "rung-1", "dns-out"}));
    EXPECT_EQ(tags_of(c["routing"]["balancers"]), (Tags{"bal-main"}));
    // Only the JSON value true switches it on.
    auto text_true = build(inputs(json{{"defaultDirect", "true"}}));
    // The block outbound belongs to the full tunnel, so finding it shows that the text "true" did
    // not switch the mode.
    EXPECT_TRUE(find_tag(text_true["outbounds"], "block"));
}

TEST(TunnelConfig, SelectionOrdersOutboundsAndBalancers) {
    auto in = inputs(std::nullopt, {{0, 0}, {0, 1}, {0, 2}});
    // The selection is a pair of ladder values, not an index: {0,2} is the third entry and so
    // becomes rung-2.
    in.selection.rung = {0, 2};
    auto c = build(in);
    // Tags keep the ladder index while the position changes: rung-2 moves to the front, the others
    // follow in ladder order, and the voice twins are not reordered.
    EXPECT_EQ(tags_of(c["outbounds"]), (Tags{"rung-2", "direct", "rung-0", "rung-1", "voice-rung-0",
                                             "voice-rung-1", "voice-rung-2", "dns-out", "block"}));
    // Both balancers must name the selected rung, the voice one through its twin; otherwise voice
    // and other traffic would start on different rungs.
    EXPECT_EQ(c["routing"]["balancers"], json::parse(R"([{"tag":"bal-main","selector":["rung-2"]},
      {"tag":"bal-voice","selector":["voice-rung-2"]}])"));
    in.selection.rung = {9, 9};  // not in the ladder: start index 0
    EXPECT_EQ(build(in)["outbounds"][0]["tag"], "rung-0");
}

TEST(TunnelConfig, EmptyLadderIsOneRung) {
    auto c = build(inputs(std::nullopt, {}));
    EXPECT_EQ(c["outbounds"][0]["tag"], "rung-0");
    // One rung, and so two accounts, by the same count as with a full ladder.
    EXPECT_EQ(c["inbounds"][2]["settings"]["accounts"].size(), 2u);
}

TEST(TunnelConfig, BypassDomainsKeepUserPosition) {
    const std::string first = "domain:" + std::string(settings::kBypassDomains[0]);
    // The user's list repeats the first built-in domain and holds a number. The repeated entry
    // must keep the user's place and appear once, the number is dropped, and the bare name gets
    // the "domain:" prefix.
    auto c = build(inputs(json{{"bypassDomains", json::array({"user.example", first, 7})}}));
    const json* rule = nullptr;
    for (const auto& r : c["routing"]["rules"]) {
        // A direct rule with domains is not unique by its tag, so the size tells the long bypass
        // list from shorter ones.
        if (r.value("outboundTag", "") == "direct" && r.contains("domain") && r["domain"].size() >= 7) rule = &r;
    }
    ASSERT_TRUE(rule);
    json expected = json::array({"domain:user.example", first});
    // Starts at 1 because the first built-in domain is already in the list at the user's position.
    for (size_t i = 1; i < settings::kBypassDomains.size(); ++i) {
        expected.push_back("domain:" + std::string(settings::kBypassDomains[i]));
    }
    EXPECT_EQ((*rule)["domain"], expected);
    // The direct DNS servers resolve the same list plus the service domain.
    json dns_domains = expected;
    dns_domains.push_back("domain:" + std::string(settings::kServiceDomain));
    EXPECT_EQ(c["dns"]["servers"][0]["domains"], dns_domains);
    EXPECT_EQ(c["dns"]["servers"][1]["tag"], "direct-dns-fallback");
}

// One expression the core cannot compile would stop it from starting, so such a rule is left out
// of the routing rules and the DNS servers alike, and named for the connect's log once.
TEST(TunnelConfig, RulesTheCoreRefusesAreLeftOut) {
    json cc = json::object();
    // The core compiles these with Go's regular expressions, which have no lookahead and no \C;
    // "regexp:(" is an unclosed group. The lookahead stands in two lists on purpose, to check that
    // it is reported once.
    cc["bypassDomains"] = json::array({"regexp:a(?=b)", "keep.example"});
    cc["proxyNolocDomains"] = json::array({"regexp:(", "regexp:^ok$", "regexp:a(?=b)"});
    cc["proxyDomains"] = json::array({"regexp:x\\C", "p.example"});
    cc["nolocServer"] = json::parse(R"({"host":"203.0.113.8","port":443,"publicKey":"PK","serverName":"s"})");
    auto c = build(inputs(cc));
    const std::string text = c.dump();
    // The search runs over JSON text, where a backslash is doubled, hence the four in the last
    // pattern. The second pattern takes in the closing quote, so it matches that whole rule and
    // not a valid one that begins with a group.
    for (const char* bad : {"a(?=b)", "regexp:(\"", "x\\\\C"}) {
        EXPECT_EQ(text.find(bad), std::string::npos) << bad;
    }
    EXPECT_NE(text.find("domain:keep.example"), std::string::npos);
    EXPECT_NE(text.find("domain:p.example"), std::string::npos);
    const json* noloc_dns = nullptr;
    for (const auto& s : c["dns"]["servers"]) {
        if (s.is_object() && s["tag"] == "noloc-dns") noloc_dns = &s;
    }
    ASSERT_TRUE(noloc_dns);
    // One good expression is enough to keep the server; the two bad ones are taken out of its list
    // without dropping the rest.
    EXPECT_EQ((*noloc_dns)["domains"], json::array({"regexp:^ok$"}));

    auto refused = refused_domain_rules(cc.dump());
    std::vector<std::string> rules;
    for (const auto& r : refused) {
        rules.push_back(r.rule);
        EXPECT_FALSE(r.reason.empty()) << r.rule;
    }
    // The order is that of the lists as they are read: bypassDomains, proxyDomains,
    // proxyNolocDomains. The second lookahead, from the last list, is not named again.
    EXPECT_EQ(rules, (std::vector<std::string>{"regexp:a(?=b)", "regexp:x\\C", "regexp:("}));
    EXPECT_TRUE(refused_domain_rules(std::nullopt).empty());
}

TEST(TunnelConfig, SniffingFixes) {
    auto c = build(inputs(json::parse(R"({"sniffing":{"enabled":false,"destOverride":["fakedns","tls","fakedns"]}})")));
    // The user's "enabled": false is kept. Both "fakedns" entries are removed, and routeOnly and
    // metadataOnly are written although the document does not give them.
    EXPECT_EQ(json_read::dump_compact(c["inbounds"][0]["sniffing"]),
              R"({"destOverride":["tls"],"enabled":false,"metadataOnly":false,"routeOnly":true})");
    EXPECT_EQ(c["inbounds"][0]["settings"], (json{{"name", "pelbux0"}, {"MTU", pelbux::settings::kTunMtu}}));
}

TEST(TunnelConfig, LocalExitVariants) {
    const auto resolver = table({{"noloc.example", ip("198.51.100.30")}});
    json doc{{"nolocServer", kNoloc}, {"proxyNolocDomains", json::array({"*.ru"})}};

    auto on = build(inputs(doc), resolver);
    EXPECT_TRUE(find_tag(on["outbounds"], "proxy-noloc"));
    EXPECT_EQ(tags_of(on["routing"]["balancers"]), (Tags{"bal-main", "bal-voice", "bal-noloc"}));
    EXPECT_TRUE(find_tag(on["dns"]["servers"], "noloc-dns"));
    // The local exit stands just before dns-out and block, the last two outbounds.
    EXPECT_EQ(on["outbounds"][on["outbounds"].size() - 3]["tag"], "proxy-noloc");

    auto in = inputs(doc);
    in.selection.local_exit_off = true;
    auto off = build(in, resolver);
    // Switching the local exit off by selection removes its balancer but keeps its outbound and
    // DNS server in the document.
    EXPECT_TRUE(find_tag(off["outbounds"], "proxy-noloc"));
    EXPECT_TRUE(find_tag(off["dns"]["servers"], "noloc-dns"));
    EXPECT_EQ(tags_of(off["routing"]["balancers"]), (Tags{"bal-main", "bal-voice"}));

    json broken = doc;
    // Without a public key the local exit is unusable, so it has to vanish everywhere, although
    // proxyNolocDomains still lists a domain for it.
    broken["nolocServer"]["publicKey"] = "";
    auto none = build(inputs(broken), resolver);
    EXPECT_FALSE(find_tag(none["outbounds"], "proxy-noloc"));
    EXPECT_FALSE(find_tag(none["dns"]["servers"], "noloc-dns"));
    EXPECT_EQ(tags_of(none["routing"]["balancers"]), (Tags{"bal-main", "bal-voice"}));
    // A rule that still named the missing balancer or outbound would point at nothing, so both
    // kinds of reference are checked.
    for (const auto& r : none["routing"]["rules"]) {
        EXPECT_NE(r.value("balancerTag", ""), "bal-noloc");
        EXPECT_NE(r.value("outboundTag", ""), "proxy-noloc");
    }
}

TEST(TunnelConfig, RelaysDialersAndNames) {
    json doc = json::parse(R"({"relayServers":[
      {"host":"same.example","transports":[{"kind":"vision","port":443},{"kind":"vision","port":8443}]},
      {"host":""},
      {"host":"gone.example","transports":[{"kind":"vision","port":443},{"kind":"vision","port":8443}]}]})");
    const auto resolver = table({{"same.example", ip("198.51.100.40")}});
    // Relay transports: 0,1 same.example; 2 empty host; 3,4 gone.example.
    auto c = build(inputs(doc, {{0, 0}, {2, 0}, {3, 0}, {5, 0}}), resolver);
    // There is no relay-2: the relay with the empty host takes a number but gets no outbound. If
    // it took none, the indexes stored in the ladder would point at the wrong relay after it.
    EXPECT_EQ(tags_of(c["outbounds"]),
              (Tags{"rung-0", "direct", "rung-1", "rung-2", "rung-3", "voice-rung-0", "voice-rung-1", "voice-rung-2",
                    "voice-rung-3", "relay-0", "relay-1", "relay-3", "relay-4", "dns-out", "block"}));
    auto dialer = [&](const char* tag) {
        // The word "none" is the test's own default for an outbound without a dialerProxy and is
        // not written in the configuration.
        return find_tag(c["outbounds"], tag)->at("streamSettings").at("sockopt").value("dialerProxy", "none");
    };
    EXPECT_EQ(dialer("rung-0"), "relay-0");
    EXPECT_EQ(dialer("rung-1"), "none");  // the empty-host relay has no outbound
    EXPECT_EQ(dialer("rung-2"), "relay-3");
    EXPECT_EQ(dialer("voice-rung-2"), "relay-3");
    EXPECT_EQ(dialer("rung-3"), "none");  // past the relay list: direct
    // One address entry for the resolving host, one name entry for the other.
    size_t same = 0, gone = 0;
    for (const auto& r : c["routing"]["rules"]) {
        // A comparison adds 1 for a match and 0 otherwise. Both hosts have two transports, so a
        // count of 1 shows that entries are made per host and not per relay outbound.
        for (const auto& v : r.value("ip", json::array())) same += v == "198.51.100.40/32";
        for (const auto& v : r.value("domain", json::array())) gone += v == "full:gone.example";
    }
    EXPECT_EQ(same, 1u);
    EXPECT_EQ(gone, 1u);
    // A relay known just by name has to be looked up outside the tunnel, because the tunnel itself
    // is reached through that relay.
    EXPECT_EQ(c["dns"]["servers"][0]["domains"].back(), "full:gone.example");
}

TEST(TunnelConfig, VoiceOutboundDiffersOnlyInTagAndMux) {
    json doc = json::parse(R"({"relayServers":[{"host":"198.51.100.40"}]})");
    auto c = build(inputs(doc, {{0, 0}, {1, 0}}));
    json rung = *find_tag(c["outbounds"], "rung-0");
    json voice = *find_tag(c["outbounds"], "voice-rung-0");
    EXPECT_EQ(voice["mux"], json({{"enabled", false}}));
    EXPECT_EQ(voice["streamSettings"]["sockopt"]["dialerProxy"], "relay-0");
    // Only the two fields that may differ are removed, so a difference in any other field,
    // including one added later, fails the comparison.
    rung.erase("tag"), rung.erase("mux"), voice.erase("tag"), voice.erase("mux");
    EXPECT_EQ(rung, voice);
}

// The emergency profile: an empty text would be Chrome's hello to the core, so the TLS form names
// Go's own ("unsafe") and REALITY, which refuses that, a randomized one. Every outbound form.
TEST(TunnelConfig, EmergencyProfileWritesGoHelloInTlsAndRandomizedInReality) {
    json doc = json::parse(R"({"mainServer":{"security":"reality","publicKey":"PK","serverName":"s"},
      "relayServers":[{"host":"198.51.100.40"}],"nolocServer":{"host":"198.51.100.41","port":443,"publicKey":"P","serverName":"n"}})");
    auto in = inputs(doc, {{0, 0}, {1, 0}});
    in.tls_fingerprint.off = true;
    const json c = build(in);
    // A set folds equal pairs together, so the exact match below also proves that no outbound of
    // either form has a second fingerprint.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& o : c["outbounds"]) {
        // Outbounds without stream settings carry no TLS hello and have nothing to compare.
        if (!o.contains("streamSettings")) continue;
        for (const char* form : {"tlsSettings", "realitySettings"})
            if (o["streamSettings"].contains(form))
                seen.insert({form, o["streamSettings"][form]["fingerprint"].get<std::string>()});
    }
    // The relay is on TLS; the rungs and the local exit on REALITY.
    EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{{"tlsSettings", "unsafe"},
                                                                   {"realitySettings", "randomized"}}));
    EXPECT_EQ(json_read::dump_compact(c).find("hellochrome_120"), std::string::npos);
}

TEST(TunnelConfig, SameInputsSameBytesAndSortedCompactText) {
    // The keys are deliberately out of order, and "zeta" is unknown to the builder; it must not
    // reach the output.
    json doc = json::parse(R"({"zeta":1,"mainServer":{"host":"m","serverName":"s"},"mux":{"z":1,"a":2},
      "proxyDomains":["b.example","a.example"],"relayServers":[{"host":"198.51.100.40"}]})");
    auto in = inputs(doc, {{0, 0}, {1, 0}});
    in.uplink = Uplink{"eth0", "192.168.1.5"};
    const auto resolver = table();
    BuildEnv env;
    env.resolver = &resolver;
    env.probe_password = "pw";
    const std::string a = build_tunnel_xray_config(in, env);
    EXPECT_EQ(a, build_tunnel_xray_config(in, env));
    EXPECT_TRUE(a.starts_with(R"({"api":{"services":["RoutingService"],"tag":"api"},"dns":{)"));
    auto parsed = json_read::parse(a);
    ASSERT_TRUE(parsed);
    std::vector<std::string> top;
    // nlohmann::json keeps object keys sorted by itself, so this list proves which keys exist. The
    // order in the written text is covered by the prefix check above and by dumping the parsed
    // text again below.
    for (auto it = parsed->begin(); it != parsed->end(); ++it) top.push_back(it.key());
    EXPECT_EQ(top, (Tags{"api", "dns", "inbounds", "log", "outbounds", "routing"}));
    // The user's mux object is copied as it is: its keys are sorted, and none of the defaults are
    // added to it.
    EXPECT_NE(a.find(R"({"mux":{"a":2,"z":1},"protocol":"vless","settings":)"), std::string::npos);
    // No white space outside string values: re-dumping the parsed text gives the same bytes.
    EXPECT_EQ(json_read::dump_compact(*parsed), a);
    // The uplink shows up twice in the direct outbound: the address as sendThrough and the device
    // as the socket's interface.
    EXPECT_EQ((*parsed)["outbounds"][1], json::parse(R"({"tag":"direct","protocol":"freedom",
      "settings":{"domainStrategy":"UseIP"},"sendThrough":"192.168.1.5",
      "streamSettings":{"sockopt":{"interface":"eth0","mark":255}}})"));
}

TEST(TunnelConfig, IllFormedUtf8NeverThrows) {
    auto in = inputs(std::nullopt);
    // The broken bytes are placed in the raw text because nlohmann's default dump throws on
    // ill-formed UTF-8. They cover a lone lead byte, a byte that never occurs in UTF-8 and a
    // sequence cut short.
    in.connect_config = std::string("{\"mainServer\":{\"host\":\"m\xC0\",\"serverName\":\"s\xFF\"},\"bypassDomains\":[\"\xE2\x82\"]}");
    in.vless_uuid = "id\xFE";
    in.tun_name = "pelbux\x80";
    const auto resolver = table();
    BuildEnv env;
    env.resolver = &resolver;
    env.probe_password = "pw";
    std::string text;
    ASSERT_NO_THROW(text = build_tunnel_xray_config(in, env));
    auto parsed = json_read::parse(text);
    ASSERT_TRUE(parsed);
    // The byte FE is replaced by U+FFFD, which is EF BF BD in UTF-8, so the text stays parseable.
    // The id then differs from the one given.
    EXPECT_EQ((*parsed)["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"], "id\xEF\xBF\xBD");
}

TEST(TunnelConfig, DnsHostsAndPlainServers) {
    // Both strategies differ from the defaults seen in the first test, so equality here shows that
    // the document's values were used.
    auto c = build(inputs(json::parse(R"({"dns":{"queryStrategy":"UseIP"},"domainStrategy":"AsIs"})")));
    EXPECT_EQ(c["dns"]["queryStrategy"], "UseIP");
    EXPECT_EQ(c["routing"]["domainStrategy"], "AsIs");
    EXPECT_EQ(c["dns"]["hosts"].size(), 2u);
    for (const auto& [k, v] : c["dns"]["hosts"].items()) {
        // The "full:" prefix makes the core match the exact name and not its subdomains.
        EXPECT_TRUE(k.starts_with("full:"));
        EXPECT_EQ(v, "131.107.255.255");
    }
    const json& servers = c["dns"]["servers"];
    // The first two servers are the direct ones, written as objects; the four after them are plain
    // addresses.
    ASSERT_EQ(servers.size(), 6u);
    EXPECT_EQ(servers[2], "77.88.8.8");
    EXPECT_EQ(servers[5], "1.1.1.1");
    // Any other text would be UseIP to the core, which then asks for AAAA records too: the default.
    const std::pair<const char*, const char*> strategies[] = {
        {"UseIPv4", "UseIPv4"}, {"use_ipv6", "use_ipv6"}, {"UseSystem", "UseSystem"},
        {"USE-IP4", "USE-IP4"}, {"UseIPv4v6", "UseIPv4"}, {" UseIPv4", "UseIPv4"},
        {"ForceIPv4", "UseIPv4"}, {"", "UseIPv4"}};
    // Accepted spellings are written just as given, case and separators included. The unknown
    // ones, such as "UseIPv4v6" or a value with a leading space, become "UseIPv4".
    for (const auto& [given, written] : strategies) {
        SCOPED_TRACE(given);
        json doc{{"dns", {{"queryStrategy", given}}}};
        EXPECT_EQ(build(inputs(doc))["dns"]["queryStrategy"], written);
    }
}

// A path that drops full-size packets: every outbound that sets a segment size asks for the
// smaller one, and nothing else of the document changes.
TEST(TunnelConfig, SmallerSegmentsForEveryOutbound) {
    XrayConfigInputs in = inputs(std::nullopt, {{0, 0}, {0, 1}});
    const json plain = build(in);
    // The one input that differs between the two builds, so a difference between the documents
    // comes from it.
    in.tcp_max_seg = 1200;
    const json lowered = build(in);
    size_t changed = 0;
    ASSERT_EQ(plain["outbounds"].size(), lowered["outbounds"].size());
    for (size_t i = 0; i < plain["outbounds"].size(); ++i) {
        // Copies are taken because the segment size is erased below, and the originals are still
        // needed for the comparison of the other sections.
        json a = plain["outbounds"][i];
        json b = lowered["outbounds"][i];
        if (a.contains("streamSettings") && a["streamSettings"].contains("sockopt") &&
            a["streamSettings"]["sockopt"].contains("tcpMaxSeg")) {
            EXPECT_EQ(a["streamSettings"]["sockopt"]["tcpMaxSeg"], 1360);
            EXPECT_EQ(b["streamSettings"]["sockopt"]["tcpMaxSeg"], 1200);
            // With the expected difference removed, the pair must be equal. Outbounds that set no
            // segment size skip this block and are compared as they are.
            a["streamSettings"]["sockopt"].erase("tcpMaxSeg");
            b["streamSettings"]["sockopt"].erase("tcpMaxSeg");
            // The count guards against a pass without any check, which would happen if the field
            // were renamed or no longer written.
            ++changed;
        }
        EXPECT_EQ(a, b) << a["tag"];
    }
    EXPECT_GE(changed, 4u);  // both rungs and their voice twins
    json rest_a = plain, rest_b = lowered;
    // The outbounds were compared one by one above; this covers DNS, routing, inbounds and the
    // other sections.
    rest_a.erase("outbounds");
    rest_b.erase("outbounds");
    EXPECT_EQ(rest_a, rest_b);
}

}  // namespace
}  // namespace pelbux::config
