#include <gtest/gtest.h>

#include "commands/vpn/secret_commands.hpp"

using namespace pelbux;

// The same table as the page's token check.
TEST(BearerToken, AcceptsTheServicesShapeAndNothingElse) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJl", true},
        {"ab+/cd==", true},
        {"test-token", true},
        {"a-b.c_d~e", true},
        {"x", true},
        {std::string(kTokenMaxBytes, 'a'), true},
        {std::string(kTokenMaxBytes + 1, 'a'), false},
        {"", false},
        {"==", false},
        {"tok\nX-Injected: 1", false},
        {"tok\n", false},
        {"tok\r", false},
        {"Bearer tok", false},
        {"tok\"", false},
        {"ab=cd", false},
        {"токен", false},
        {std::string("tok\0", 4), false},
    };
    for (const auto& [token, ok] : table) EXPECT_EQ(bearer_token_ok(token), ok) << token.substr(0, 40);
}
