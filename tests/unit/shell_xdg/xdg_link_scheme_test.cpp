// Registration against fake xdg-mime and update-desktop-database that record their arguments.
#include "shell/xdg/xdg_link_scheme.hpp"

#include <sys/stat.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/user_home.hpp"

using namespace pelbux::shell::xdg;
using pelbux::test::TempDir;

namespace {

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

    void fake(const std::string& name, int code, const std::string& err = "") {
        pelbux::test::write_text(bin_ + "/" + name,
                                 "#!/bin/sh\n{ printf '%s' '" + name + "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> '" +
                                     log_ + "'\n" + (err.empty() ? "" : "echo '" + err + "' >&2\n") + "exit " +
                                     std::to_string(code) + "\n",
                                 0755);
    }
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
    EXPECT_NE(text.find("\nExec=\"/opt/pel bux/pelbux\" %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/pelbux;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nNoDisplay=true\n"), std::string::npos) << text;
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
    EXPECT_NE(pelbux::test::read_text(log_).find("xdg-mime [default]"), std::string::npos);
}

TEST_F(LinkSchemeTest, BadSchemeNamesAndMissingDataHomeAreRefusedBeforeAnythingRuns) {
    std::string data = tmp_.sub("data");
    XdgLinkScheme s(data, "app.example.test", "/usr/bin/pelbux");
    for (const char* bad : {"", "../x", "pel bux", "1abc", "a/b", "pelbux;rm"}) {
        EXPECT_FALSE(s.register_scheme(bad)) << bad;
    }
    EXPECT_TRUE(is_valid_scheme_name("x-pelbux+v1.2"));
    XdgLinkScheme nowhere("", "app.example.test", "/usr/bin/pelbux");
    EXPECT_FALSE(nowhere.register_scheme("pelbux"));
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_EQ(pelbux::test::read_text(log_), "");
}

// Root registering the scheme for the desktop user: the entry is written and the helpers run as
// that user, with the user's passwd home and a clean environment, so the entry, the
// directories made for it and what the helpers write are all the user's; a link the user put on
// the way is refused and nothing is written through it.
TEST_F(LinkSchemeTest, RunAsRootForADesktopUserEverythingMadeIsTheUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    using pelbux::test::Ownership;
    using pelbux::test::ownership;
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const uid_t uid = 4242;
    const gid_t gid = 4343;
    const std::string home = pelbux::test::make_user_home(tmp, uid, gid);
    ASSERT_FALSE(home.empty());
    pelbux::DesktopUser user{uid, gid, {gid}, "pbxuser", home};
    const std::string bin = tmp.sub("bin");
    std::filesystem::create_directory(bin);
    ::setenv("PELBUX_EXEC_PATH", (bin + ":/bin:/usr/bin").c_str(), 1);
    // Root's own directories, which the helpers must not see.
    ::setenv("XDG_CONFIG_HOME", tmp.sub("root-config").c_str(), 1);
    const std::string calls = home + "/calls.log";
    // Each fake writes what its real program would (the user's defaults, the directory's cache)
    // and notes who it ran as.
    const std::string note =
        "echo \"$(basename \"$0\") $(id -u):$(id -g) HOME=$HOME XDG_CONFIG_HOME=${XDG_CONFIG_HOME:-}\" >> '" + calls + "'\n";
    pelbux::test::write_text(bin + "/xdg-mime",
                             "#!/bin/sh\n" + note +
                                 "c=${XDG_CONFIG_HOME:-$HOME/.config}; mkdir -p \"$c\" && echo \"$2\" >> \"$c/mimeapps.list\"\n",
                             0755);
    pelbux::test::write_text(bin + "/update-desktop-database",
                             "#!/bin/sh\n" + note + "echo cache > \"$1/mimeinfo.cache\"\n", 0755);

    XdgLinkScheme s(user, "app.example.test", "/usr/bin/pelbux");
    auto r = s.register_scheme("pelbux");
    ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(r) << r.error();

    const std::string data = home + "/.local/share";
    const std::string apps = data + "/applications";
    EXPECT_EQ(s.applications_dir(), apps);
    const Ownership dir{uid, gid, 0700};
    EXPECT_EQ(ownership(home + "/.local"), dir);
    EXPECT_EQ(ownership(data), dir);
    EXPECT_EQ(ownership(apps), dir);
    EXPECT_EQ(ownership(apps + "/" + s.entry_name("pelbux")), (Ownership{uid, gid, 0644}));
    EXPECT_EQ(ownership(apps + "/mimeinfo.cache").uid, uid);
    EXPECT_EQ(ownership(home + "/.config/mimeapps.list").uid, uid);
    const std::string who = std::to_string(uid) + ":" + std::to_string(gid);
    const std::string seen = pelbux::test::read_text(calls);
    EXPECT_NE(seen.find("xdg-mime " + who + " HOME=" + home + " XDG_CONFIG_HOME=\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("update-desktop-database " + who + " HOME=" + home + " XDG_CONFIG_HOME=\n"),
              std::string::npos)
        << seen;

    // The user replaces ~/.local/share by a link to a root-owned directory: refused, nothing
    // lands in the link's target, and no helper runs.
    const std::string target = tmp.sub("root-owned");
    std::filesystem::create_directory(target);
    std::filesystem::remove_all(data);
    std::filesystem::create_symlink(target, data);
    ASSERT_EQ(::lchown(data.c_str(), uid, gid), 0);
    std::filesystem::remove(calls);
    auto linked = s.register_scheme("pelbux");
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("symbolic link"), std::string::npos) << linked.error();
    EXPECT_TRUE(std::filesystem::is_empty(target));
    EXPECT_FALSE(std::filesystem::exists(calls));
}
