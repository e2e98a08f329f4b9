// The Exec= line is checked by the reader that matters: GIO parses the entry and starts the
// program, and the program reports the arguments it really got.
#include "shell/xdg/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "shell/xdg/xdg_autostart.hpp"
#include "shell/xdg/xdg_link_scheme.hpp"

using namespace pelbux::shell::xdg;
using pelbux::test::TempDir;

namespace {

// Launches the entry at entry_path (with uri when not empty) and returns what the program
// wrote: its $0 and arguments, one per line.
std::string launch_and_collect(const std::string& entry_path, const std::string& uri,
                               const std::string& out_path) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_path.c_str());
    if (!info) return "<entry not readable>";
    GList* uris = nullptr;
    if (!uri.empty()) uris = g_list_append(uris, const_cast<char*>(uri.c_str()));
    GError* err = nullptr;
    gboolean ok = g_app_info_launch_uris(G_APP_INFO(info), uris, nullptr, &err);
    g_list_free(uris);
    g_object_unref(info);
    if (!ok) {
        std::string m = err ? err->message : "launch failed";
        g_clear_error(&err);
        return "<" + m + ">";
    }
    for (int i = 0; i < 200; ++i) {
        std::string done = pelbux::test::read_text(out_path + ".done");
        if (!done.empty()) return pelbux::test::read_text(out_path);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "<program did not run>";
}

}  // namespace

TEST(DesktopEntry, QuotingOfSingleArguments) {
    struct Case {
        const char* in;
        const char* quoted;
    } cases[] = {
        {"/usr/bin/pelbux", "/usr/bin/pelbux"},
        {"/opt/my app/pelbux", "\"/opt/my app/pelbux\""},
        {"/a$b", "\"/a\\$b\""},
        {"/a\"b", "\"/a\\\"b\""},
        {"/a\\b", "\"/a\\\\b\""},
        {"/a`b", "\"/a\\`b\""},
        {"/100%", "/100%%"},
        {"/100% x", "\"/100%% x\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.in), c.quoted) << c.in;
    // After string-value escaping a literal backslash in a quoted argument is four backslashes.
    EXPECT_EQ(escape_string_value(quote_exec_argument("/a\\b c")), "\"/a\\\\\\\\b c\"");
}

TEST(DesktopEntry, RelativeOrNonUtf8ProgramPathsAreRefused) {
    EXPECT_FALSE(exec_value("pelbux", "%u"));
    EXPECT_FALSE(exec_value("", ""));
    EXPECT_FALSE(exec_value("/opt/\xff\xfe/pelbux", ""));
    auto ok = exec_value("/usr/bin/pelbux", "%u");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "/usr/bin/pelbux %u");
}

TEST(DesktopEntry, RunningExecutableIsThisTestBinary) {
    auto self = running_executable();
    ASSERT_TRUE(self);
    EXPECT_EQ(std::filesystem::path(*self).filename(), "shell_xdg_tests");
}

// Program directories with every kind of character a desktop entry has to protect. A '%' in
// the path is left out here: it is written "%%" as the format asks, but GIO checks that the
// program exists before undoing that, so it refuses such an entry whatever is written.
TEST(DesktopEntry, GioStartsTheProgramWithExactlyItsPathAndTheLink) {
    const char* dirs[] = {
        "plain",       "with space",   "dollar$HOME",  "quote\"d",    "single'quote",
        "back\\slash", "semi;colon&amp", "tick`id`",  "tilde~star*q?",
        "hash#(paren)", "tab\there",   "Папка программы", "lt<gt>pipe|",
    };
    for (const char* name : dirs) {
        TempDir tmp;
        std::string dir = tmp.sub(name);
        ASSERT_TRUE(std::filesystem::create_directory(dir)) << name;
        std::string exe = dir + "/pel bux";
        std::string out = tmp.sub("out");
        pelbux::test::write_text(exe,
                                 "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out + "'\necho x > '" + out + ".done'\n",
                                 0755);
        const std::string link = "pelbux://auth?token=a%20b&x=1#f";

        auto link_entry = XdgLinkScheme::entry_text(exe, "pelbux");
        ASSERT_TRUE(link_entry) << name;
        std::string link_path = tmp.sub("link.desktop");
        pelbux::test::write_text(link_path, *link_entry);
        EXPECT_EQ(launch_and_collect(link_path, link, out), exe + "\n" + link + "\n") << name;

        std::filesystem::remove(out + ".done");
        auto auto_entry = XdgAutostart::entry_text(exe);
        ASSERT_TRUE(auto_entry) << name;
        std::string auto_path = tmp.sub("autostart.desktop");
        pelbux::test::write_text(auto_path, *auto_entry);
        EXPECT_EQ(launch_and_collect(auto_path, "", out), exe + "\n") << name;
    }
}
