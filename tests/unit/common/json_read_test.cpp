/*
 * Feeds the JSON helpers wrong types, out-of-range ports, deep nesting and bad UTF-8, expecting an
 * absent value, a failed parse or replaced bytes.
 */
#include "common/json_read.hpp"

#include <gtest/gtest.h>

using namespace pelbux::json_read;

TEST(JsonRead, WrongTypeIsAbsentAndPortsKeepLow16Bits) {
    auto doc = parse(R"({"s":"x","n":5,"f":1.5,"b":true,"big":70000,"neg":-1,"arr":["a",1,"b"]})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(get_string(*doc, "s"), "x");
    EXPECT_FALSE(get_string(*doc, "n"));
    EXPECT_FALSE(get_bool(*doc, "s"));
    EXPECT_EQ(get_int(*doc, "n"), 5);
    EXPECT_FALSE(get_int(*doc, "f"));
    // 70000 is 0x11170, so its low 16 bits are 0x1170, or 4464.
    EXPECT_EQ(get_port(*doc, "big"), 70000 & 0xFFFF);
    EXPECT_EQ(get_port(*doc, "neg"), 65535);
    EXPECT_FALSE(get_port(*doc, "f"));
    EXPECT_FALSE(get_port(*doc, "missing"));
    // The number between the strings is skipped; it does not void the list.
    EXPECT_EQ(get_string_list(*doc, "arr"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(get_object(*doc, "s"), nullptr);
    // A document that is not an object has no members at all.
    EXPECT_FALSE(get_string(json::array(), "s"));
}

TEST(JsonRead, NestingLimitAndMalformedInputDoNotThrow) {
    // The nesting limit lies between the 100 levels accepted below and these 200.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_FALSE(parse(deep));
    std::string ok(100, '[');
    ok += std::string(100, ']');
    EXPECT_TRUE(parse(ok));
    EXPECT_FALSE(parse("{\"a\":"));
    EXPECT_FALSE(parse("\"\xff\""));  // invalid UTF-8 inside a string
    EXPECT_FALSE(parse(""));
}

TEST(JsonRead, DumpReplacesInvalidUtf8) {
    json j = std::string("a\xff");
    // EF BF BD is U+FFFD, the replacement character.
    EXPECT_EQ(dump_compact(j), "\"a\xEF\xBF\xBD\"");
}
