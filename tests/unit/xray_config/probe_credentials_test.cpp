/*
 * Checks the SipHash code against fixed vectors, and the probe login: a password of 16 lower-case
 * hex digits that stays the same for the whole process.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "commands/desktop_tun/config/core_sockets.hpp"
#include "commands/desktop_tun/config/probe_credentials.hpp"

namespace pelbux::config {
namespace {

TEST(SipHash, ReferenceVectors) {
    uint8_t key[16];
    uint8_t msg[16];
    for (int i = 0; i < 16; ++i) key[i] = msg[i] = static_cast<uint8_t>(i);
    uint64_t k0 = 0, k1 = 0;
    // Reads the key as two little-endian words, so k0 becomes 0x0706050403020100.
    for (int i = 7; i >= 0; --i) {
        k0 = (k0 << 8) | key[i];
        k1 = (k1 << 8) | key[8 + i];
    }
    // SipHash-2-4 of 00..0e under key 00..0f is the published 0xa129ca6149be45e5.
    EXPECT_EQ(siphash(2, 4, k0, k1, msg, 15), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(siphash13(k0, k1, msg, 16), 0xcc4fdd1a7d908b66ULL);
}

TEST(ProbeCredentials, OnePasswordPerProcess) {
    const std::string& p = probe_password();
    ASSERT_EQ(p.size(), 16u);
    for (char c : p) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << p;
    // Compares addresses, not texts: both calls must return the same string object.
    EXPECT_EQ(&p, &probe_password());
    auto c = probe_credentials("/run/pelbux/core/probe.sock");
    EXPECT_EQ(c.user, "probe");
    EXPECT_EQ(c.password, p);
    EXPECT_EQ(c.socket, "/run/pelbux/core/probe.sock");
    // A trailing slash on the directory must not change the socket paths.
    EXPECT_EQ(core_sockets("/run/pelbux/"), core_sockets("/run/pelbux"));
}

}  // namespace
}  // namespace pelbux::config
