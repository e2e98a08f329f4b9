/*
 * Checks how a host becomes an IPv4 number: a strict literal is converted directly, and other text
 * goes to a Resolver, which may be a counting stub, a fixed table or the system's.
 */
#include <gtest/gtest.h>

#include "commands/desktop_tun/config/resolve.hpp"
#include "common/text.hpp"

namespace pelbux::config {
namespace {

class CountingResolver final : public Resolver {
public:
    // Mutable because lookup is const.
    mutable int calls = 0;
    ResolveResult lookup(std::string_view, uint16_t) const override {
        ++calls;
        return unexpected(ResolveError{"no"});
    }
};

TEST(ResolveIpv4, LiteralNeedsNoLookup) {
    CountingResolver r;
    auto a = resolve_ipv4("10.0.0.1", 443, r);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 0x0A000001u);
    EXPECT_EQ(r.calls, 0);
    EXPECT_FALSE(resolve_ipv4("010.0.0.1", 443, r));  // strict: not a literal, so looked up
    EXPECT_EQ(r.calls, 1);
}

TEST(ResolveIpv4, TableResolver) {
    TableResolver t({{"a.example", 0xC6336401u}, {"dead.example", std::nullopt}});
    EXPECT_EQ(*resolve_ipv4("a.example", 1, t), 0xC6336401u);
    auto dead = resolve_ipv4("dead.example", 1, t);
    ASSERT_FALSE(dead);
    EXPECT_NE(dead.error().message.find("имя узла dead.example не разрешается"), std::string::npos);
    // A name missing from the table fails just like one listed without an address.
    EXPECT_FALSE(resolve_ipv4("other.example", 1, t));
}

TEST(ResolveIpv4, SystemResolverLocalhost) {
    // /etc/hosts names localhost on every machine this runs on; no network is needed.
    auto a = resolve_ipv4("localhost", 80);
    ASSERT_TRUE(a) << a.error().message;
    // Only the top byte is checked, so any 127.x.x.x address passes.
    EXPECT_EQ(*a >> 24, 127u);
    auto bad = resolve_ipv4("name.invalid", 80);
    EXPECT_FALSE(bad);
}

TEST(IpLiteral, Ipv4AndIpv6) {
    EXPECT_TRUE(is_ip_literal("192.0.2.1"));
    EXPECT_TRUE(is_ip_literal("2001:db8::1"));
    EXPECT_FALSE(is_ip_literal("host.example"));
    EXPECT_FALSE(is_ip_literal("[::1]"));
}

}  // namespace
}  // namespace pelbux::config
