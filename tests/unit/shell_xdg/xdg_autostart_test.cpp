#include "shell/xdg/xdg_autostart.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "shell/xdg/desktop_entry.hpp"
#include "support/temp_dir.hpp"

using namespace pelbux::shell::xdg;
using pelbux::test::TempDir;

TEST(XdgAutostart, RoundTripInAPrivateConfigHome) {
    TempDir tmp;
    std::string home = tmp.sub("config");  // does not exist yet
    XdgAutostart a(home, "app.example.test", "/opt/pel bux/pelbux");
    EXPECT_EQ(a.entry_path(), home + "/autostart/app.example.test.desktop");

    auto off = a.is_enabled();
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(*off);
    // Disabling what is not there is not an error.
    EXPECT_TRUE(a.disable());

    ASSERT_TRUE(a.enable());
    ASSERT_TRUE(a.enable()) << "enabling twice in a row succeeds";
    EXPECT_TRUE(a.is_enabled().value_or(false));
    std::string text = pelbux::test::read_text(a.entry_path());
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/pel bux/pelbux\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=PELBUX\n"), std::string::npos) << text;
    // Not a secret, and the user's session must be able to read it.
    EXPECT_EQ(pelbux::test::file_mode(a.entry_path()), 0644u);
    // Nothing but the entry is left behind by the atomic write.
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(home + "/autostart")) n += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(n, 1u);

    ASSERT_TRUE(a.disable());
    EXPECT_FALSE(a.is_enabled().value_or(true));
    EXPECT_FALSE(std::filesystem::exists(a.entry_path()));
}

TEST(XdgAutostart, DefaultProgramIsTheRunningExecutable) {
    TempDir tmp;
    XdgAutostart a(tmp.path(), "app.example.test");
    ASSERT_TRUE(a.enable());
    auto self = running_executable();
    ASSERT_TRUE(self);
    EXPECT_NE(pelbux::test::read_text(a.entry_path()).find("\nExec=" + *self + "\n"), std::string::npos);
}

TEST(XdgAutostart, FailuresAreTextsAndNeverSuccess) {
    TempDir tmp;
    // No configuration directory known.
    XdgAutostart none("", "app.example.test", "/usr/bin/pelbux");
    for (auto r : {none.enable(), none.disable()}) {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("автозапуск"), std::string::npos) << r.error();
    }
    EXPECT_FALSE(none.is_enabled());

    // The configuration "directory" is a file: enabling fails with the system's reason.
    std::string file = tmp.sub("not-a-dir");
    pelbux::test::write_text(file, "x");
    XdgAutostart blocked(file, "app.example.test", "/usr/bin/pelbux");
    auto e = blocked.enable();
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find("Не удалось включить автозапуск"), std::string::npos) << e.error();
    EXPECT_FALSE(blocked.is_enabled().value_or(true));

    // A program path that no entry can name is refused before anything is written.
    XdgAutostart relative(tmp.path(), "app.example.test", "pelbux");
    EXPECT_FALSE(relative.enable());
    EXPECT_FALSE(std::filesystem::exists(relative.entry_path()));
}
