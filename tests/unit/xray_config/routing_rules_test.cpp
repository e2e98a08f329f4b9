// Domain patterns, CIDR texts and the order and targets of the full tunnel's rules.
#include <gtest/gtest.h>

#include "commands/desktop_tun/config/routing_rules.hpp"
#include "common/text.hpp"
#include "pelbux/xray_settings.hpp"

namespace pelbux::config {
namespace {

using nlohmann::json;

TEST(DomainRule, Patterns) {
    const std::pair<const char*, const char*> cases[] = {
        {"  example.org \t", "domain:example.org"},
        {"*.example.org", "domain:example.org"},
        {"*.word.*", "keyword:word"},
        {"word.*", "regexp:^word\\."},
        {"a.b.*", "regexp:^a.b\\."},  // only the added dot is escaped
        {"ex*ple.org", "regexp:ex.*ple\\.org"},
        {" full:x.org ", "full:x.org"},
        {"keyword:x", "keyword:x"},
        {"domain:x", "domain:x"},
        {"regexp:^x$", "regexp:^x$"},
        {"geosite:x", "domain:geosite:x"},
        {"", "domain:"},
        {" \u3000", "domain:"},
        {"*", "regexp:.*"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(domain_rule(std::string(in)), std::optional<std::string>(out));
    }
    EXPECT_FALSE(domain_rule(std::nullopt));
    EXPECT_FALSE(domain_rule(std::string("*.*")));
}

// Every character the core's expression syntax reads as an operator stands for itself in a
// wildcard pattern, so the rule matches what the user wrote and always compiles.
TEST(DomainRule, WildcardPatternsEscapeOperators) {
    const std::pair<const char*, const char*> cases[] = {
        {"a+b*.org", "regexp:a\\+b.*\\.org"},
        {"(x)*.org", "regexp:\\(x\\).*\\.org"},
        {"[x*", "regexp:\\[x.*"},
        {"x]*", "regexp:x\\].*"},
        {"a?*", "regexp:a\\?.*"},
        {"a|b*", "regexp:a\\|b.*"},
        {"a\\b*", "regexp:a\\\\b.*"},
        {"^a*$", "regexp:\\^a.*\\$"},
        {"a{2}*", "regexp:a\\{2\\}.*"},
        // A pattern that only ends in ".*": its dots stay as written, the rest is escaped.
        {"a.b+c.*", "regexp:^a.b\\+c\\."},
        {"(x.*", "regexp:^\\(x\\."},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        auto rule = domain_rule(std::string(in));
        EXPECT_EQ(rule, std::optional<std::string>(out));
        if (rule) {
            EXPECT_EQ(domain_rule_refusal(*rule), std::nullopt);
        }
    }
}

// The core lower-cases the domain and the "domain:", "full:" and "keyword:" values, but matches a
// "regexp:" rule case-sensitively and converts no internationalised name: what becomes a regexp
// rule is lower-cased, and non-ASCII labels reach it in their ASCII ("xn--") form, which is what
// a request carries. Otherwise these rules never match anything.
TEST(DomainRule, RegexpRulesLowerCasedAndNonAsciiLabelsInPunycode) {
    const std::pair<const char*, const char*> cases[] = {
        {"Video*.com", "regexp:video.*\\.com"},
        {"CDN.*", "regexp:^cdn\\."},
        {"*.пример.рф", "domain:xn--e1afmkfd.xn--p1ai"},
        {"*.Пример.РФ", "domain:xn--e1afmkfd.xn--p1ai"},
        {"пример.рф", "domain:xn--e1afmkfd.xn--p1ai"},
        {"full:почта.пример.рф", "full:xn--80a1acny.xn--e1afmkfd.xn--p1ai"},
        {"keyword:пример", "keyword:xn--e1afmkfd"},
        {"*.пример.*", "keyword:xn--e1afmkfd"},
        {"видео*.пример.рф", "regexp:видео.*\\.xn--e1afmkfd\\.xn--p1ai"},  // a wildcard label stays
        {"пример.*", "regexp:^xn--e1afmkfd\\."},
        {"bücher.example", "domain:xn--bcher-kva.example"},
        {"例え。テスト", "domain:xn--r8jz45g.xn--zckzah"},  // the ideographic full stop separates
        // Mixed case is left to the core where it lower-cases itself.
        {"*.Example.ORG", "domain:Example.ORG"},
        // A written expression: its letters lower-cased, its syntax kept.
        {"regexp:^Video\\.Example\\.com$", "regexp:^video\\.example\\.com$"},
        {"regexp:\\D+\\.EXAMPLE\\b", "regexp:\\D+\\.example\\b"},
        {"regexp:\\p{Greek}X\\PLy", "regexp:\\p{Greek}x\\PLy"},
        {"regexp:(?i)Ab(?U:Cd)[A-Z]", "regexp:(?i)ab(?U:cd)[a-z]"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        const auto rule = domain_rule(std::string(in));
        EXPECT_EQ(rule, std::optional<std::string>(out));
        if (rule) {
            EXPECT_EQ(domain_rule_refusal(*rule), std::nullopt);
        }
    }
}

// A "regexp:" rule passes unchanged, so the builder asks whether the core would compile it: the
// core's syntax is RE2's, and what the core's engine refuses beyond RE2 is refused too.
TEST(DomainRuleRefusal, CoreSyntax) {
    const std::pair<const char*, bool> cases[] = {
        {"regexp:^x\\.example$", false},
        {"regexp:(?i)video", false},
        {"regexp:\\\\C", false},      // an escaped backslash, then "C"
        {"regexp:(?P<n>a)", false},
        {"regexp:a(?=b)", true},       // look-ahead
        {"regexp:(a)\\1", true},       // back-reference
        {"regexp:a\\C", true},         // any byte: RE2 has it, the core does not
        {"regexp:(?<n>a)", true},       // RE2 refuses this group form
        {"regexp:(", true},
        {"regexp:a{2,1}", true},
        {"domain:(", false},            // only expressions are compiled
        {"full:a(?=b)", false},
    };
    for (const auto& [rule, refused] : cases) {
        SCOPED_TRACE(rule);
        EXPECT_EQ(domain_rule_refusal(rule).has_value(), refused);
    }
}

TEST(ToCidr, Texts) {
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.1", "10.0.0.1/32"},
        {" 10.1.2.3/8 ", "10.1.2.3/8"},
        {"10.0.0.0/+24", "10.0.0.0/24"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"10.0.0.0/024", "10.0.0.0/24"},
        {"0.0.0.0", nullptr},
        {"255.255.255.255", nullptr},
        {"10.0.0.0/33", nullptr},
        {"10.0.0.0/", nullptr},
        {"10.0.0.0/+", nullptr},
        {"10.0.0.0/-1", nullptr},
        {"10.0.0.0/256", nullptr},
        {"10.0.0.0/2x", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.0/8", nullptr},
        {"224.0.0.1/32", nullptr},
        {"239.255.255.255", nullptr},
        {"2001:db8::/32", nullptr},
        {"010.0.0.1", nullptr},
        {"host.example", nullptr},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(to_cidr(in), out ? std::optional<std::string>(out) : std::nullopt);
    }
    EXPECT_EQ(cidr_list(json::parse(R"(["10.0.0.1", 5, "bad", "10.0.0.1"])")),
              (std::vector<std::string>{"10.0.0.1/32", "10.0.0.1/32"}));
}

TEST(AddUniqueIpv4, FiltersAndDeduplicates) {
    std::vector<uint32_t> list;
    add_unique_ipv4(list, "  10.0.0.1/24 ");
    add_unique_ipv4(list, "10.0.0.1");
    add_unique_ipv4(list, "127.0.0.1");
    add_unique_ipv4(list, "224.1.1.1");
    add_unique_ipv4(list, "0.0.0.0");
    add_unique_ipv4(list, "255.255.255.255");
    add_unique_ipv4(list, "host.example");
    add_unique_ipv4(list, "10.0.0.5/24");
    EXPECT_EQ(list, (std::vector<uint32_t>{0x0A000001u, 0x0A000005u}));
}

// A compact signature of a rule: its matchers and its target, in key order.
std::string sig(const json& r) {
    std::string s;
    std::string target;
    for (auto it = r.begin(); it != r.end(); ++it) {
        if (it.key() == "type") continue;
        if (it.key() == "outboundTag" || it.key() == "balancerTag") {
            target = "->" + it.value().get<std::string>();
        } else if (it.key() != "domain" && it.key() != "ip") {
            s += it.key() + "=" + it.value().dump() + " ";
        } else {
            s += it.key() + " ";
        }
    }
    return s + target;
}

std::vector<std::string> sigs(const json& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(sig(r));
    return out;
}

RoutingInputs basic() {
    RoutingInputs in;
    in.server_ipv4 = 0xC6336407u;
    in.bypass_domains = {"domain:a"};
    in.rung_count = 2;
    return in;
}

TEST(RoutingRules, NoLocalExitNoRelaysTwoRungs) {
    auto rules = build_routing_rules(basic());
    EXPECT_EQ(sigs(rules), (std::vector<std::string>{
                               "inboundTag=[\"api-in\"] ->api",
                               "user=[\"probe-0\"] ->rung-0",
                               "user=[\"probe-1\"] ->rung-1",
                               "inboundTag=[\"dns-app\",\"direct-dns\",\"direct-dns-fallback\"] ->direct",
                               "inboundTag=[\"tun-in\"] port=\"53\" ->dns-out",
                               "domain port=\"80\" ->bal-main",
                               "domain ->direct",
                               "domain ->direct",
                               "ip ->direct",
                               "network=\"udp\" port=\"19000-19999,50000-65535\" ->bal-voice",
                               "domain ->bal-voice",
                               "network=\"udp\" port=\"443\" ->block",
                               "network=\"tcp,udp\" ->bal-main",
                           }));
    for (const auto& r : rules) EXPECT_EQ(r["type"], "field");
    EXPECT_EQ(rules[5]["domain"], json::array({"domain:" + std::string(settings::kServiceDomain)}));
    std::string escaped;
    for (char c : std::string(settings::kVoiceDomains[0])) escaped += c == '.' ? std::string("\\.") : std::string(1, c);
    EXPECT_EQ(rules[10]["domain"][0], "regexp:.*\\." + escaped + "$");
}

TEST(RoutingRules, DefaultDirectEndsDirect) {
    auto in = basic();
    in.default_direct = true;
    auto rules = build_routing_rules(in);
    EXPECT_EQ(sig(rules.back()), "network=\"tcp,udp\" ->direct");
    for (const auto& r : rules) EXPECT_NE(r.value("balancerTag", ""), "bal-voice");
    for (const auto& r : rules) EXPECT_NE(r.value("outboundTag", ""), "block");
}

TEST(RoutingRules, UnresolvedLocalExit) {
    auto in = basic();
    in.local_exit_name = "noloc.example";
    in.proxy_noloc_domains = {"domain:ru"};
    in.probe_host_rules = {"full:p.example"};
    auto rules = build_routing_rules(in);
    auto s = sigs(rules);
    EXPECT_EQ(std::count(s.begin(), s.end(), "inboundTag=[\"noloc-dns\"] ->bal-main"), 0);
    EXPECT_EQ(std::count(s.begin(), s.end(), "domain ->proxy-noloc"), 0);
    ASSERT_EQ(rules[5]["domain"], json::array({"full:noloc.example"}));  // rule 6
    EXPECT_EQ(rules[5]["outboundTag"], "direct");
    // Rules 15 (cloud storage) and 16 (local-exit domains) follow the voice rules.
    EXPECT_EQ(rules[12]["balancerTag"], "bal-main");
    EXPECT_EQ(rules[12]["domain"].size(), 3u);
    EXPECT_EQ(rules[13]["domain"], json::array({"domain:ru"}));
    EXPECT_EQ(rules[13]["balancerTag"], "bal-main");
}

TEST(RoutingRules, LocalExitBalancerAndSwitchOff) {
    auto in = basic();
    in.local_exit_ipv4 = 0xC6336409u;
    in.proxy_noloc_domains = {"domain:ru"};
    in.proxy_noloc_ips = {"10.9.0.0/16"};
    in.probe_host_rules = {"full:p.example"};
    for (bool off : {false, true}) {
        SCOPED_TRACE(off);
        in.local_exit_off = off;
        const std::string bal = off ? "bal-main" : "bal-noloc";
        auto rules = build_routing_rules(in);
        EXPECT_EQ(rules[3]["inboundTag"], json::array({"noloc-dns"}));
        EXPECT_EQ(rules[3]["balancerTag"], bal);
        const json* probe = nullptr;
        const json* noloc_domains = nullptr;
        for (const auto& r : rules) {
            if (r.value("outboundTag", "") == "proxy-noloc") probe = &r;
            if (r.contains("domain") && r["domain"] == json::array({"domain:ru"})) noloc_domains = &r;
        }
        ASSERT_TRUE(probe);
        EXPECT_EQ((*probe)["domain"], json::array({"full:p.example"}));
        ASSERT_TRUE(noloc_domains);
        EXPECT_EQ((*noloc_domains)["balancerTag"], bal);
        EXPECT_EQ(rules[rules.size() - 3]["ip"], json::array({"10.9.0.0/16"}));
        EXPECT_EQ(rules[rules.size() - 3]["balancerTag"], bal);
    }
}

TEST(RoutingRules, DirectAddressListOrder) {
    auto in = basic();
    in.relay_ipv4s = {0x0A000000u, 0x0A000001u, 0x0A000002u};
    in.local_exit_ipv4 = 0x0B000001u;
    auto rules = build_routing_rules(in);
    const json* direct_ips = nullptr;
    for (const auto& r : rules) {
        if (r.contains("ip") && r["ip"].size() > 5) direct_ips = &r;
    }
    ASSERT_TRUE(direct_ips);
    EXPECT_EQ(*direct_ips, json::parse(R"({"type":"field","outboundTag":"direct","ip":[
        "198.51.100.7/32","11.0.0.1/32","10.0.0.2/32","10.0.0.1/32","10.0.0.0/32",")" +
                                   std::string(settings::kServiceIpv4) + R"(/32",
        "8.8.4.4/32","77.88.8.8/32","77.88.8.1/32","8.8.8.8/32","geoip:private","127.0.0.0/8"]})"));
}

}  // namespace
}  // namespace pelbux::config
