#include <gtest/gtest.h>

#include "commands/vpn/log_commands.hpp"

using namespace pelbux;

TEST(LogExport, TailCutKeepsTheNewestBytesOnCharacterBoundaries) {
    // Exactly one byte too long, ASCII first: only that byte goes.
    std::string ascii = "A" + std::string(kExportMaxBytes, 'b');
    auto kept = export_text({ascii});
    EXPECT_EQ(kept.size(), kExportMaxBytes);
    EXPECT_EQ(kept, ascii.substr(1));

    // The cut falls inside a two-byte character: the whole character is dropped.
    std::string cyr = "ж" + std::string(kExportMaxBytes - 1, 'b');
    ASSERT_EQ(cyr.size(), kExportMaxBytes + 1);
    kept = export_text({cyr});
    EXPECT_EQ(kept.size(), kExportMaxBytes - 1);
    EXPECT_EQ(kept.front(), 'b');

    // A three-byte character cut after its first byte, on a small limit.
    EXPECT_EQ(utf8_tail("x€yz", 4), "yz");  // € is E2 82 AC
    EXPECT_EQ(utf8_tail("x€yz", 5), "€yz");
    EXPECT_EQ(utf8_tail("short", 10), "short");
}

TEST(LogExport, LinesAreJoinedWithoutTrailingNewline) {
    EXPECT_EQ(export_text({"a", "", "b"}), "a\n\nb");
    // The join counts towards the limit: two lines of 3 bytes are 7 bytes joined.
    EXPECT_EQ(export_text({"abc", "def"}, 6), "bc\ndef");
}

TEST(LogExport, DefaultNameUsesWholeSecondsAndNeverGoesNegative) {
    EXPECT_EQ(export_default_name(1700000000), "pelbux-logs-1700000000.txt");
    EXPECT_EQ(export_default_name(0), "pelbux-logs-0.txt");
    EXPECT_EQ(export_default_name(-30), "pelbux-logs-0.txt");
}
