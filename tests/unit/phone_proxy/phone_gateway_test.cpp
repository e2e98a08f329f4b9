/*
 * Gives phone_gateway a scripted answer to one ip command and checks the address it reads after
 * "via". The address must be private and in strict dotted form; a public one, a route without a
 * gateway, empty output and a failed command all give nullopt.
 */
#include "commands/phone_proxy/phone_commands.hpp"

#include <gtest/gtest.h>

#include "../session/fake_runner.hpp"

namespace pelbux::phone {
namespace {

TEST(PhoneGateway, OnlyAPrivateGatewayAsIpPrintedIt) {
    struct Case {
        std::optional<std::string> route;  // none: the command fails
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"default via 192.168.43.1 dev wlan0 proto dhcp metric 600", "192.168.43.1"},
        {"default via 172.20.10.1 dev wlp2s0", "172.20.10.1"},
        {"default via 203.0.113.1 dev eth0", std::nullopt},
        {"default via 192.168.043.1 dev eth0", std::nullopt},  // not a strict IPv4 text
        {"default dev wwan0 scope link", std::nullopt},         // no gateway
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new runner for each row, so no answer is left from the row before.
        session::testing::FakeRunner runner;
        if (c.route) runner.ok("ip route show default", *c.route);
        else runner.fail("ip route show default", "RTNETLINK answers: Operation not permitted");
        EXPECT_EQ(phone_gateway(runner), c.want) << c.route.value_or("(fails)");
    }
}

}  // namespace
}  // namespace pelbux::phone
