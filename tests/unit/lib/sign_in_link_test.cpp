#include "lib/sign_in_link.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace pelbux;

TEST(SignInLink, AcceptanceTable) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> link;
    };
    // The ends of each letter and digit range, and all the punctuation that a URI may contain.
    const std::string all_allowed = "pelbux://AZaz09-._~:/?#[]@!$&'()*+,;=%";
    const std::vector<Case> cases = {
        {{"pelbux", "pelbux://"}, "pelbux://"},
        {{"pelbux"}, std::nullopt},
        {{}, std::nullopt},
        {{"pelbux", "--minimized", "https://x"}, std::nullopt},
        {{"pelbux", "pelbux:/"}, std::nullopt},
        {{"pelbux", "PELBUX://auth?token=1"}, std::nullopt},
        {{"pelbux", "pelbux://auth?token=a%20b%2F"}, "pelbux://auth?token=a%20b%2F"},
        {{"pelbux", all_allowed}, all_allowed},
        {{"pelbux", "pelbux://a b"}, std::nullopt},
        {{"pelbux", "pelbux://a\"b"}, std::nullopt},
        {{"pelbux", "pelbux://a\\b"}, std::nullopt},
        {{"pelbux", "pelbux://a`b"}, std::nullopt},
        {{"pelbux", "pelbux://<a>"}, std::nullopt},
        {{"pelbux", "pelbux://a^b"}, std::nullopt},
        {{"pelbux", "pelbux://{a|b}"}, std::nullopt},
        {{"pelbux", "pelbux://токен"}, std::nullopt},
        {{"pelbux", "pelbux://a\tb"}, std::nullopt},
        {{"pelbux", std::string("pelbux://a\0b", 12)}, std::nullopt},
        // The first prefixed argument decides; a rejected one is not followed by a retry.
        {{"pelbux", "pelbux://bad link", "pelbux://good"}, std::nullopt},
        {{"pelbux", "other", "pelbux://first", "pelbux://second"}, "pelbux://first"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.argv) shown += "[" + a + "]";
        EXPECT_EQ(find_sign_in_link(c.argv), c.link) << shown;
    }
}
