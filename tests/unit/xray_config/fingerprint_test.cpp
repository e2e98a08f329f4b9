// The fingerprint of the day; expectations come from an independent reference computation of the
// day rule.
#include <gtest/gtest.h>

#include "commands/desktop_tun/config/fingerprint.hpp"

namespace pelbux::config {
namespace {

using nlohmann::json;

TEST(FingerprintOfTheDay, KnownDays) {
    struct Case {
        const char* name;
        int64_t ms;
        const char* fingerprint;
        const char* canary;  // nullptr: absent
    } cases[] = {
        {"", 0, "helloios_13", "hellofirefox_105"},  // empty name hashes to the FNV basis
        {"sni.example", 1700000000000, "helloqq_11_1", "hellochrome_120"},
        {"node.pelbux.example", 1700000000000, "hellochrome_120", "helloios_13"},
        {"sni.example", -5, "hellochrome_120", "hellochrome_131"},  // before 1970: M = 0
        {"sni.example", 86400000, "hellochrome_120", nullptr},      // unchanged from the day before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " @" << c.ms);
        auto fp = fingerprint_of_the_day(c.name, c.ms);
        EXPECT_EQ(fp.fingerprint, c.fingerprint);
        EXPECT_EQ(fp.canary, c.canary ? std::optional<std::string>(c.canary) : std::nullopt);
        EXPECT_FALSE(fp.off);
    }
}

TEST(FingerprintOfTheDay, StableWithinADay) {
    const int64_t day = 1700000000000 / 86400000 * 86400000;
    EXPECT_EQ(fingerprint_of_the_day("x", day), fingerprint_of_the_day("x", day + 86399999));
}

TEST(FingerprintName, MainServerNameElseDomain) {
    EXPECT_EQ(fingerprint_name(json::parse(R"({"mainServer":{"serverName":"sni"}})"), "d"), "sni");
    EXPECT_EQ(fingerprint_name(json::parse(R"({"mainServer":{"serverName":""}})"), "d"), "d");
    EXPECT_EQ(fingerprint_name(json::parse(R"({"mainServer":{"serverName":3}})"), ""), "");
}

}  // namespace
}  // namespace pelbux::config
