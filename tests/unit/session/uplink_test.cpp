/*
 * Checks how the session finds its way out to the network: the default route, the interface and
 * address behind it, and the IPv4 address of a host. Command output is scripted in a FakeRunner
 * and name lookups go through a callback, so parsing, error kinds and exact messages are tested
 * without touching the machine's routes. One test does use the system resolver, for localhost. The
 * private-range check is tested on plain addresses at the edges of each range.
 */
#include "commands/desktop_tun/session/uplink.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fake_runner.hpp"

namespace pelbux::session {
namespace {

using testing::FakeRunner;
using testing::TechLogCapture;

TEST(DefaultRoute, ParsesFirstDefaultLine) {
    struct Case {
        const char* output;
        const char* gateway;  // nullptr: fails
        const char* device;
        const char* message;
    };
    // The rows fix the order of the checks: a whole word "default" must open a line, then the
    // gateway is looked for, then the device. "default dev wg0" therefore fails on the gateway
    // although a device is present, and "defaultvia" counts as no default line. Every message ends
    // with the raw output, even when that is empty.
    const Case cases[] = {
        {"default via 192.168.1.1 dev eth0 proto dhcp metric 100", "192.168.1.1", "eth0", nullptr},
        {"default via 10.0.0.1 dev wlan0\ndefault via 10.9.9.9 dev eth1", "10.0.0.1", "wlan0",
         nullptr},
        {"10.0.0.0/8 dev x\ndefault via 10.0.0.1 dev eth2", "10.0.0.1", "eth2", nullptr},
        {"default dev wg0 scope link", nullptr, nullptr,
         "ip route show default не дал шлюза: default dev wg0 scope link"},
        {"default via 10.0.0.1", nullptr, nullptr,
         "ip route show default не дал интерфейса: default via 10.0.0.1"},
        {"default via 10.0.0.1 dev", nullptr, nullptr,
         "ip route show default не дал интерфейса: default via 10.0.0.1 dev"},
        {"", nullptr, nullptr, "ip route show default не дал строки default: "},
        {"defaultvia x dev y", nullptr, nullptr,
         "ip route show default не дал строки default: defaultvia x dev y"},
    };
    for (const auto& c : cases) {
        FakeRunner runner;
        runner.ok("ip route show default", c.output);
        auto r = default_route(runner);
        if (c.gateway) {
            ASSERT_TRUE(r) << c.output;
            EXPECT_EQ(r->gateway, c.gateway);
            EXPECT_EQ(r->device, c.device);
        } else {
            ASSERT_FALSE(r) << c.output;
            EXPECT_EQ(r.error().kind, ErrorKind::Network);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

// Each new script for the same command replaces the one before, so a single runner serves all
// three failures. A recognised text such as "Operation not permitted" decides the kind by itself;
// an unrecognised one, "weird", falls back to the kind tied to the program.
TEST(DefaultRoute, CommandFailureKeepsItsKindExceptConnectFailed) {
    FakeRunner runner;
    runner.fail("ip route show default", "RTNETLINK answers: Operation not permitted");
    EXPECT_EQ(default_route(runner).error().kind, ErrorKind::Permission);
    runner.missing("ip route show default");
    EXPECT_EQ(default_route(runner).error().kind, ErrorKind::Network);  // was ConnectFailed
    runner.fail("ip route show default", "weird");
    EXPECT_EQ(default_route(runner).error().kind, ErrorKind::Routes);  // program rule for ip
}

TEST(MainInterface, RefusesTunnelDevicesAndParsesTheFirstAddress) {
    struct Case {
        const char* device;
        const char* addr_output;
        const char* address;  // nullptr: fails
    };
    const char* two =
        "2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\\ ...\n"
        "2: eth0    inet 10.1.1.1/8 scope global secondary eth0";
    // Device names are matched without regard to case and by more than a loose "tu": "Tun0",
    // "wintun1" and "utun3" are refused, while "tu0" passes. An address without a prefix length is
    // accepted; an empty answer, or "inet" with nothing after it, is a failure.
    const Case cases[] = {
        {"eth0", two, "192.168.1.20"},
        {"tu0", "3: tu0 inet 10.2.0.2/32 scope global tu0", "10.2.0.2"},
        {"eth0", "2: eth0 inet 172.16.0.9 scope global", "172.16.0.9"},
        {"Tun0", "", nullptr},
        {"wintun1", "", nullptr},
        {"pelbux0", "", nullptr},
        {"utun3", "", nullptr},
        {"eth0", "", nullptr},
        {"eth0", "2: eth0 inet", nullptr},
    };
    for (const auto& c : cases) {
        FakeRunner runner;
        runner.ok("ip route show default", std::string("default via 192.168.1.1 dev ") + c.device);
        runner.ok(std::string("ip -4 -o addr show ") + c.device, c.addr_output);
        auto r = main_interface(runner);
        if (c.address) {
            ASSERT_TRUE(r) << c.device;
            EXPECT_EQ(r->device, c.device);
            EXPECT_EQ(r->address, c.address);
        } else {
            ASSERT_FALSE(r) << c.device << " " << c.addr_output;
            EXPECT_EQ(r.error().kind, ErrorKind::Network);
        }
    }
    // A refused device and an unreadable address both give ErrorKind::Network, so the table alone
    // cannot tell them apart. The messages checked here do, and they quote the device name as the
    // route spelled it.
    FakeRunner runner;
    runner.ok("ip route show default", "default via 192.168.1.1 dev Tun0");
    EXPECT_EQ(main_interface(runner).error().message,
              "default route ведёт в TUN-устройство Tun0 — привязка к нему запрещена");
    EXPECT_EQ(runner.calls.size(), 1u);  // refused before the address is asked for
    runner.ok("ip route show default", "default via 192.168.1.1 dev eth0");
    runner.ok("ip -4 -o addr show eth0", "2: eth0 link/ether");
    EXPECT_EQ(main_interface(runner).error().message,
              "у интерфейса eth0 не разобран IPv4-адрес: 2: eth0 link/ether");
}

TEST(ResolveIpv4, LiteralsSkipTheResolverAndIpv6IsSkipped) {
    TechLogCapture tech;
    int lookups = 0;
    HostResolver resolver =
        [&](const std::string& host,
            uint16_t port) -> Result<std::vector<ResolvedAddress>, std::string> {
        ++lookups;
        EXPECT_EQ(port, 443);
        // An entry whose first field is false stands for an address that is not IPv4. A list
        // holding only such entries must be an error of its own, distinct from a name that does
        // not resolve.
        if (host == "v6only.example") return std::vector<ResolvedAddress>{{false, {}}, {false, {}}};
        if (host == "mixed.example") {
            return std::vector<ResolvedAddress>{
                {false, {}}, {true, {203, 0, 113, 7}}, {true, {203, 0, 113, 8}}};
        }
        return unexpected(std::string("Name or service not known"));
    };
    auto lit = resolve_ipv4("10.0.0.1", 443, resolver);
    ASSERT_TRUE(lit);
    EXPECT_EQ(text::format_ipv4(*lit), "10.0.0.1");
    EXPECT_EQ(lookups, 0);

    EXPECT_EQ(text::format_ipv4(*resolve_ipv4("mixed.example", 443, resolver)), "203.0.113.7");
    auto v6 = resolve_ipv4("v6only.example", 443, resolver);
    EXPECT_EQ(v6.error().message, "у узла v6only.example нет IPv4-адреса");
    auto none = resolve_ipv4("nope.example", 443, resolver);
    EXPECT_EQ(none.error().message,
              "имя узла nope.example не разрешается: Name or service not known");
    EXPECT_EQ(none.error().kind, ErrorKind::Network);
    // A leading-zero quad is not a literal: it goes to the resolver.
    (void)resolve_ipv4("010.0.0.1", 443, resolver);
    EXPECT_EQ(lookups, 4);
    EXPECT_EQ(tech.lines().size(), 3u);
}

TEST(ResolveIpv4, SystemResolverAnswersLocalhost) {
    auto r = resolve_ipv4("localhost", 80);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)[0], 127);
}

TEST(PrivateLan, RangesAndTheirEdges) {
    const std::pair<const char*, bool> cases[] = {
        {"10.0.0.0", true},        {"10.255.255.255", true},  {"11.0.0.0", false},
        {"172.15.255.255", false}, {"172.16.0.0", true},      {"172.31.255.255", true},
        {"172.32.0.0", false},     {"192.168.0.1", true},     {"192.169.0.1", false},
        {"169.254.1.1", true},     {"169.253.1.1", false},    {"100.63.255.255", false},
        {"100.64.0.0", true},      {"100.127.255.255", true}, {"100.128.0.0", false},
        {"8.8.8.8", false},
    };
    for (const auto& [addr, want] : cases) {
        EXPECT_EQ(is_private_lan_ipv4(*text::parse_ipv4(addr)), want) << addr;
    }
    EXPECT_EQ(tun_device_name(), "pelbux0");
}

}  // namespace
}  // namespace pelbux::session
