// Registration against fake xdg-mime and update-desktop-database that record their arguments.
#include "shell/xdg/xdg_link_scheme.hpp"

#include <sys/stat.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace pelbux::shell::xdg;
using pelbux::test::TempDir;

namespace {

// Gives each test its own bin directory of fake programs and one log they append to.
// PELBUX_EXEC_PATH belongs to the whole process, so TearDown unsets it to keep it from reaching a
// later test.
class LinkSchemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = tmp_.sub("bin");
        std::filesystem::create_directory(bin_);
        log_ = tmp_.sub("calls.log");
        // Only the fakes (and sh for them) are on the search path.
        ::setenv("PELBUX_EXEC_PATH", (bin_ + ":/bin:/usr/bin").c_str(), 1);
        fake("xdg-mime", 0);
        fake("update-desktop-database", 0);
    }
    void TearDown() override { ::unsetenv("PELBUX_EXEC_PATH"); }

    // Writes a shell script that logs its name and each argument in square brackets, then exits
    // with code. Run as xdg-mime default a.desktop it logs xdg-mime [default] [a.desktop], so an
    // argument split at a space would show as two brackets. name, log_ and err end up inside
    // single quotes in the script and must not contain one.
    void fake(const std::string& name, int code, const std::string& err = "") {
        pelbux::test::write_text(bin_ + "/" + name,
                                 "#!/bin/sh\n{ printf '%s' '" + name + "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> '" +
                                     log_ + "'\n" + (err.empty() ? "" : "echo '" + err + "' >&2\n") + "exit " +
                                     std::to_string(code) + "\n",
                                 0755);
    }
    // Afterwards only bin_ is on the path; the remaining fake still starts because its first line
    // names /bin/sh in full.
    void remove_fake(const std::string& name) {
        // Replace the real one on the fallback path too: a directory without it.
        std::filesystem::remove(bin_ + "/" + name);
        ::setenv("PELBUX_EXEC_PATH", bin_.c_str(), 1);
    }

    TempDir tmp_;
    std::string bin_;
    std::string log_;
};

}  // namespace

TEST_F(LinkSchemeTest, WritesTheEntryThenRunsBothProgramsWithArgumentVectors) {
    std::string data = tmp_.sub("data");
    XdgLinkScheme s(data, "app.example.test", "/opt/pel bux/pelbux");
    auto r = s.register_scheme("pelbux");
    ASSERT_TRUE(r) << r.error();
    std::string entry = data + "/applications/app.example.test-pelbux-handler.desktop";
    std::string text = pelbux::test::read_text(entry);
    // The quotes protect the space in the program path, while %u stays outside them because the
    // format does not allow field codes in a quoted argument.
    EXPECT_NE(text.find("\nExec=\"/opt/pel bux/pelbux\" %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/pelbux;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nNoDisplay=true\n"), std::string::npos) << text;
    // Comparing the whole log fixes the order too: the default handler is set first, then the
    // applications directory is refreshed.
    EXPECT_EQ(pelbux::test::read_text(log_),
              "xdg-mime [default] [app.example.test-pelbux-handler.desktop] [x-scheme-handler/pelbux]\n"
              "update-desktop-database [" + data + "/applications]\n");
    // Every start registers again.
    ASSERT_TRUE(s.register_scheme("pelbux"));
}

TEST_F(LinkSchemeTest, FirstFailingProgramEndsRegistrationWithItsReason) {
    fake("xdg-mime", 4, "no default");
    XdgLinkScheme s(tmp_.sub("data"), "app.example.test", "/usr/bin/pelbux");
    auto r = s.register_scheme("pelbux");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("xdg-mime"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("4"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("no default"), std::string::npos) << r.error();
    EXPECT_EQ(pelbux::test::read_text(log_).find("update-desktop-database"), std::string::npos);
}

TEST_F(LinkSchemeTest, MissingUpdateDesktopDatabaseIsAnError) {
    remove_fake("update-desktop-database");
    XdgLinkScheme s(tmp_.sub("data"), "app.example.test", "/usr/bin/pelbux");
    auto r = s.register_scheme("pelbux");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("update-desktop-database"), std::string::npos) << r.error();
    // The missing program is noticed only when its turn comes; xdg-mime has already run by then.
    EXPECT_NE(pelbux::test::read_text(log_).find("xdg-mime [default]"), std::string::npos);
}

TEST_F(LinkSchemeTest, BadSchemeNamesAndMissingDataHomeAreRefusedBeforeAnythingRuns) {
    std::string data = tmp_.sub("data");
    XdgLinkScheme s(data, "app.example.test", "/usr/bin/pelbux");
    // Each name is wrong in its own way: empty, a path, a space, a leading digit, a slash, a
    // semicolon. The scheme becomes part of a file name and of a MIME type, so it has to be
    // checked first.
    for (const char* bad : {"", "../x", "pel bux", "1abc", "a/b", "pelbux;rm"}) {
        EXPECT_FALSE(s.register_scheme(bad)) << bad;
    }
    EXPECT_TRUE(is_valid_scheme_name("x-pelbux+v1.2"));
    XdgLinkScheme nowhere("", "app.example.test", "/usr/bin/pelbux");
    EXPECT_FALSE(nowhere.register_scheme("pelbux"));
    // No data directory and an empty log show that the refusals came before the first write and
    // the first program.
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_EQ(pelbux::test::read_text(log_), "");
}
