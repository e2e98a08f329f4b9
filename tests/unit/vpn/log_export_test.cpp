#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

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

// The save dialog's start folder: the documents directory the user's user-dirs.dirs names, when
// it is a directory of its own, else the home.
TEST(LogExport, StartFolderIsTheDocumentsDirectoryElseTheHome) {
    const std::string home = "/home/u";
    auto dirs = [](const std::vector<std::string>& list) {
        return [list](const std::string& p) { return std::find(list.begin(), list.end(), p) != list.end(); };
    };
    struct Case {
        std::optional<std::string> file;
        std::vector<std::string> existing;
        std::string want;
    };
    const std::string usual = "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                              "XDG_DOCUMENTS_DIR=\"$HOME/Документы\"\n";
    for (const auto& [file, existing, want] : std::vector<Case>{
             {usual, {"/home/u/Документы"}, "/home/u/Документы"},
             {usual, {}, home},                                                    // not there
             {"XDG_DOCUMENTS_DIR=\"/srv/docs/\"", {"/srv/docs"}, "/srv/docs"},    // absolute
             {"XDG_DOCUMENTS_DIR=\"$HOME/\"", {"/home/u"}, home},                 // turned off
             {"XDG_DOCUMENTS_DIR=\"$HOMEX/d\"", {"/home/uX/d"}, home},            // not $HOME
             {"XDG_DOCUMENTS_DIR=$HOME/Docs", {"/home/u/Docs"}, home},             // unquoted
             {"XDG_DOCUMENTS_DIR=\"relative\"", {"relative"}, home},
             {"XDG_DOCUMENTS_DIR=\"$HOME/../../etc\"", {"/home/u/../../etc"}, home},
             {"#XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", {"/home/u/Docs"}, home},       // a comment
             {std::nullopt, {"/home/u/Documents"}, home},                         // no file
         }) {
        EXPECT_EQ(documents_dir(home, file, dirs(existing)), want) << file.value_or("(none)");
    }
}
