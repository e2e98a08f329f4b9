/*
 * Checks the generator of filler bytes, the ClientHello record built around them, the cleaning of
 * the server name and the first checks on the server's answer. The generator yields 96 filler
 * bytes, which the builder spreads over three fields of 32. Passing fixed filler makes the record
 * reproducible, so it can be compared byte for byte; without that argument each record gets its
 * own. The length tests then cover names that need more than one byte in the length fields.
 */
#include "commands/ping/client_hello.hpp"

#include <gtest/gtest.h>

namespace pelbux::ping {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(XorShift64, TheChainOfStatesAndTheirBytes) {
    // One step by hand from the seed 1: 1 ^ 1<<13 = 0x2001; ^ >>7 = 0x2041; ^ <<17 = 0x40822041.
    XorShift64 gen(1);
    EXPECT_EQ(gen.step(), 0x40822041u);
    // The lowest bit is set, so no seed gives the all-zero state.
    EXPECT_EQ(XorShift64(0).state(), 1u);
    EXPECT_EQ(XorShift64(2).state(), 3u);

    // Both start from the same seed: one is consumed by hello_filler, the other is stepped by hand
    // to predict the result.
    XorShift64 a(0x0123456789abcdefULL), b(0x0123456789abcdefULL);
    const auto filler = hello_filler(a);
    // Twelve steps of eight bytes make the 96 bytes of filler. With k = 0 the shift is 56 and
    // gives the top byte, with k = 7 it is 0 and gives the lowest.
    for (size_t i = 0; i < 12; ++i) {
        // The chain: each eight bytes are the state after one more step, big-endian.
        const uint64_t x = b.step();
        for (size_t k = 0; k < 8; ++k)
            EXPECT_EQ(filler[i * 8 + k], static_cast<uint8_t>(x >> (56 - 8 * k))) << i << "/" << k;
    }
    // Equal end states show that the filler took exactly twelve steps and drew nothing more from
    // the generator.
    EXPECT_EQ(a.state(), b.state());
}

// The two are made back to back, so a seed taken from a coarse clock alone would not be enough.
TEST(XorShift64, SeededGeneratorsDiffer) {
    XorShift64 a = XorShift64::seeded(), b = XorShift64::seeded();
    EXPECT_NE(a.state(), b.state());
}

// The record for a 9-byte SNI, written out from the protocol tables, with filler 0..95.
Bytes expected_hello() {
    // The lengths nest: 0xf7 is 247, the bytes after the five-byte record header, and 0xf3 is 243,
    // those after the further four bytes of the handshake header.
    Bytes r = {0x16, 0x03, 0x01, 0x00, 0xf7, 0x01, 0x00, 0x00, 0xf3, 0x03, 0x03};
    for (int i = 0; i < 32; ++i) r.push_back(static_cast<uint8_t>(i));
    // Length 32 of the session id, which takes the second third of the filler; the first third
    // went into the random field.
    r.push_back(0x20);
    for (int i = 32; i < 64; ++i) r.push_back(static_cast<uint8_t>(i));
    // The name is wrapped in three lengths: 9 for its bytes, 0x0c for the entry (1 + 2 + 9) and
    // 0x0e for the extension (2 + 12). A longer name moves all of them, together with the total of
    // the extensions.
    Bytes rest = {
        0x00, 0x14, 0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 0xc0, 0x2b, 0xc0, 0x2f, 0xc0, 0x2c, 0xc0,
        0x30, 0xcc, 0xa9, 0xcc, 0xa8, 0x00, 0x9c,  // cipher suites
        0x01, 0x00,                                // compression
        0x00, 0x96,                                // extensions: 141 + 9
        0x00, 0x00, 0x00, 0x0e, 0x00, 0x0c, 0x00, 0x00, 0x09, 'n', 'o', 'd', 'e', '.', 't', 'e',
        's', 't',                                             // server_name
        0x00, 0x0b, 0x00, 0x02, 0x01, 0x00,                   // ec_point_formats
        0x00, 0x0a, 0x00, 0x08, 0x00, 0x06, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x18,  // groups
        0x00, 0x23, 0x00, 0x00,                                                  // session_ticket
        0x00, 0x10, 0x00, 0x0e, 0x00, 0x0c, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1',
        '.', '1',                                                                // ALPN
        0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00,  // encrypt_then_mac, extended_master_secret
        0x00, 0x0d, 0x00, 0x12, 0x00, 0x10, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x03, 0x08,
        0x05, 0x05, 0x01, 0x08, 0x06, 0x06, 0x01,                   // signature_algorithms
        0x00, 0x2b, 0x00, 0x05, 0x04, 0x03, 0x04, 0x03, 0x03,       // supported_versions
        0x00, 0x2d, 0x00, 0x02, 0x01, 0x01,                         // psk_key_exchange_modes
        0x00, 0x33, 0x00, 0x26, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20,  // key_share head
    };
    r.insert(r.end(), rest.begin(), rest.end());
    // The last third of the filler stands as the 32 bytes of the key share announced by the 0x00,
    // 0x20 just before.
    for (int i = 64; i < 96; ++i) r.push_back(static_cast<uint8_t>(i));
    Bytes tail = {0xff, 0x01, 0x00, 0x01, 0x00};  // renegotiation_info
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

TEST(BuildClientHello, EveryByteForANineByteSni) {
    std::array<uint8_t, kHelloRandomBytes> filler{};
    // Every filler byte has a different value, so a swapped or shifted field cannot go unnoticed.
    for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<uint8_t>(i);
    const Bytes hello = build_client_hello("node.test", filler);
    ASSERT_EQ(hello.size(), 252u);
    EXPECT_EQ((hello[3] << 8) | hello[4], 247);
    EXPECT_EQ(hello, expected_hello());
}

TEST(BuildClientHello, LengthsFollowTheSni) {
    // For n = 9 these sums give the 252, 247 and 243 of the test above. At n = 100 the record
    // length is 338, which no longer fits in one byte and so checks the high byte as well.
    for (size_t n : {1u, 100u, 253u}) {
        const Bytes hello = build_client_hello(std::string(n, 'a'));
        EXPECT_EQ(hello.size(), 243 + n);
        EXPECT_EQ(static_cast<size_t>((hello[3] << 8) | hello[4]), 238 + n);
        EXPECT_EQ(static_cast<size_t>((hello[6] << 16) | (hello[7] << 8) | hello[8]), 234 + n);
    }
    // Two records carry different filler.
    EXPECT_NE(build_client_hello("a"), build_client_hello("a"));
}

TEST(ProbeSni, OnlyATrimmedNameOfOneTo253Bytes) {
    EXPECT_EQ(probe_sni(std::nullopt), std::nullopt);
    EXPECT_EQ(probe_sni(""), std::nullopt);
    EXPECT_EQ(probe_sni(" \t\u3000"), std::nullopt);
    EXPECT_EQ(probe_sni("  node.example\u00a0"), "node.example");
    const std::string n253(253, 'a'), n254(254, 'a');
    EXPECT_EQ(probe_sni(n253), n253);
    // The limit applies after trimming: this input has 255 bytes but its name has 253.
    EXPECT_EQ(probe_sni(" " + n253 + " "), n253);
    EXPECT_EQ(probe_sni(n254), std::nullopt);
}

TEST(ServerHelloReader, RecordHeaderAndHandshakeType) {
    struct Case {
        std::array<uint8_t, 5> header;
        std::optional<uint16_t> length;
    };
    // The length is big-endian in the last two bytes: 0x007a is 122, and 0x4100 is 16640, the
    // largest one accepted. Both 3, 1 and 3, 3 pass as version bytes.
    const std::vector<Case> cases = {
        {{22, 3, 3, 0x00, 0x7a}, 122},
        {{22, 3, 1, 0x41, 0x00}, 16640},
        {{22, 3, 3, 0x41, 0x01}, std::nullopt},  // above the limit
        {{22, 3, 3, 0x00, 0x00}, std::nullopt},  // empty
        {{21, 3, 3, 0x00, 0x02}, std::nullopt},  // an alert
        {{23, 3, 3, 0x00, 0x10}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(handshake_record_length(c.header), c.length);
    // The first byte alone separates these two headers: 2 is accepted, 1 is not.
    EXPECT_TRUE(is_server_hello({2, 0, 0, 0x76}));
    EXPECT_FALSE(is_server_hello({1, 0, 0, 0x76}));
    EXPECT_FALSE(is_server_hello({}));
}

}  // namespace
}  // namespace pelbux::ping
