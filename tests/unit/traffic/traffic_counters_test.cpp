/*
 * Checks how the received and sent byte counts of one interface are read from a table in the
 * kernel's network device format. The first test feeds text straight to the parser, including
 * malformed rows. The second goes through a temporary file to the JSON answer, where a missing
 * interface and a missing file both come out as null.
 */
#include "commands/traffic/traffic_counters.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace pelbux::traffic {
namespace {

const char* kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed\n";

TEST(ParseNetdev, FieldsOneAndNine) {
    struct Case {
        const char* name;
        std::string table;
        std::optional<std::pair<uint64_t, uint64_t>> want;
    };
    // The 999 values would show up in the result if the parser took a row without checking its
    // name.
    const std::string lo = "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n";
    // Rows may stop after the ninth number, but eight are too few. 18446744073709551616 is 2^64,
    // so it must be refused, not wrapped to 0. In "first match decides" the valid second row must
    // not rescue the broken first one.
    const Case cases[] = {
        {"padded name", lo + "  pelbux0: 1234 10 0 0 0 0 0 0 5678 12 0 0 0 0 0 0\n",
         std::pair<uint64_t, uint64_t>{1234, 5678}},
        {"no separator blank", "pelbux0:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
         std::pair<uint64_t, uint64_t>{1, 9}},
        {"plus sign allowed", "pelbux0: +7 0 0 0 0 0 0 0 +8 0",
         std::pair<uint64_t, uint64_t>{7, 8}},
        {"64-bit maximum", "pelbux0: 18446744073709551615 0 0 0 0 0 0 0 0 0",
         std::pair<uint64_t, uint64_t>{UINT64_MAX, 0}},
        {"one above the range", "pelbux0: 18446744073709551616 0 0 0 0 0 0 0 5 0", std::nullopt},
        {"first match decides", "pelbux0: x\npelbux0: 1 0 0 0 0 0 0 0 2 0", std::nullopt},
        {"too few fields", "pelbux0: 1 2 3 4 5 6 7 8", std::nullopt},
        {"other character", "pelbux0: 12a 0 0 0 0 0 0 0 1 0", std::nullopt},
        {"longer name does not match", "xpelbux0: 1 0 0 0 0 0 0 0 2 0\n", std::nullopt},
        {"no line", lo, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_netdev(std::string(kHeader) + c.table, "pelbux0");
        if (c.want) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->rx, c.want->first) << c.name;
            EXPECT_EQ(got->tx, c.want->second) << c.name;
        } else {
            EXPECT_FALSE(got) << c.name;
        }
    }
}

TEST(TunnelTraffic, AnswerFromTheFile) {
    std::string path = ::testing::TempDir() + "/netdev-" + std::to_string(::getpid());
    std::ofstream(path) << kHeader << "  pelbux0: 1234 10 0 0 0 0 0 0 5678 12 0 0 0 0 0 0\n";
    EXPECT_EQ(tunnel_traffic_value(path).dump(), R"({"rx":1234,"tx":5678})");
    // Reopening truncates the file, so the pelbux0 row is gone. The temporary stream closes at the
    // end of the statement, which flushes the row before the read below.
    std::ofstream(path) << kHeader << "  eth0: 1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n";
    EXPECT_TRUE(tunnel_traffic_value(path).is_null());
    ::unlink(path.c_str());
    EXPECT_TRUE(tunnel_traffic_value(path).is_null());
    // The real table always has the loopback device.
    EXPECT_TRUE(read_netdev_counters("lo"));
}

}  // namespace
}  // namespace pelbux::traffic
