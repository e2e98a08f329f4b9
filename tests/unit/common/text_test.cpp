/*
 * Table-driven checks of the text helpers: trimming, dotted IPv4 parsing and formatting, and UTF-8
 * validation and repair. Inputs are mostly edge cases, each paired with the exact result.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

using namespace pelbux::text;

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},       // NO-BREAK SPACE, IDEOGRAPHIC SPACE
        {"\xE2\x80\xA8x\xE2\x80\x8A", "x"},   // LINE SEPARATOR, HAIR SPACE
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},   // ZERO WIDTH SPACE is not White_Space
        {"   ", ""},
        {"", ""},
        {"\xff ", "\xff"},                    // broken bytes are kept, spaces still trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, StrictIpv4) {
    // Each good address is already in the form format_ipv4 prints, so parsing and formatting must
    // give back the same text.
    const char* good[] = {"0.0.0.0", "255.255.255.255", "10.1.2.3", "198.18.0.1"};
    const char* bad[] = {"256.1.1.1", "01.2.3.4", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "1.2.3.4 ",
                         "1..2.3", "a.b.c.d", "1.2.3.-4", "", "1.2.3.4/32", "0x1.2.3.4", "1234.1.1.1"};
    for (const char* g : good) {
        auto a = parse_ipv4(g);
        ASSERT_TRUE(a) << g;
        EXPECT_EQ(format_ipv4(*a), g);
    }
    for (const char* b : bad) EXPECT_FALSE(parse_ipv4(b)) << b;
    EXPECT_EQ(parse_ipv4_u32("1.2.3.4"), 0x01020304u);
}

TEST(Text, Utf8Repair) {
    EXPECT_TRUE(is_valid_utf8("привет"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));        // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
    // The one bad byte becomes the three bytes of U+FFFD; its neighbours stay.
    EXPECT_EQ(sanitize_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}
