/*
 * Checks the kill switch's file in both directions: stored JSON read into a state, and a state
 * rendered to exact bytes and saved. The reading cases rewrite one path in the fixture's directory
 * and compare the resulting fields, while the saving cases start from a state whose own path
 * decides where it goes, or whether it is written at all. Saves are then judged through the file
 * system: permission bits, leftover siblings, a symlink in the way, a parent that is no directory.
 * The last two tests need no files and pin the path derivation and the mode names.
 */
#include "commands/firewall/kill_switch_state.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "kill_switch_fixture.hpp"

namespace fs = std::filesystem;
using namespace pelbux;

namespace {

// The state holds addresses as 32-bit numbers; going back to dotted text lets the case table list
// them as they stand in the JSON and makes a failed comparison readable.
std::vector<std::string> dotted(const std::vector<uint32_t>& list) {
    std::vector<std::string> out;
    for (uint32_t a : list) out.push_back(text::format_ipv4(a));
    return out;
}

// The mask keeps setuid, setgid and sticky beside the permission bits and drops the file type, so
// a comparison with 0600 also fails on a stray special bit. A failed stat is reported with its
// path.
unsigned mode_bits(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// One stored text and the state it must give. resolved is what remains in the allowed list after
// filtering, not a copy of the JSON list of that name.
struct ReadCase {
    const char* what;
    std::string text;
    KillSwitchMode mode;
    std::vector<std::string> hosts;
    std::vector<std::string> resolved;
};

}  // namespace

using KillSwitchFile = KillSwitchDir;

TEST_F(KillSwitchFile, ReadingRules) {
    const KillSwitchMode off = KillSwitchMode::Off;
    const std::vector<ReadCase> cases = {
        {"everything, hosts kept as stored, a bad address dropped",
         R"({"mode":"lockdown","hosts":["a.example"," b "],"resolved":["203.0.113.5","not-an-ip"]})",
         KillSwitchMode::Lockdown, {"a.example", " b "}, {"203.0.113.5"}},
        {"lists optional", R"({"mode":"standard"})", KillSwitchMode::Standard, {}, {}},
        {"unknown keys ignored", R"({"extra":{"x":[1]},"mode":"standard","hosts":[]})",
         KillSwitchMode::Standard, {}, {}},
        {"a text that is not a mode reads as off, the rest kept",
         R"({"mode":"Lockdown","hosts":["h"],"resolved":["1.2.3.4"]})", off, {"h"}, {"1.2.3.4"}},
        {"only strict dotted addresses, order kept",
         R"({"mode":"standard","resolved":["9.9.9.9","01.2.3.4"," 1.2.3.4","1.2.3.4/32","256.0.0.1","1.2.3","::1","8.8.8.8"]})",
         KillSwitchMode::Standard, {}, {"9.9.9.9", "8.8.8.8"}},
        {"non-ASCII host", "{\"mode\":\"off\",\"hosts\":[\"сервер.example\"]}", off, {"сервер.example"}, {}},
        // Each of these is unreadable: the defaults.
        {"no mode", R"({"hosts":["h"],"resolved":["1.2.3.4"]})", off, {}, {}},
        {"mode not a text", R"({"mode":2,"hosts":["h"]})", off, {}, {}},
        {"mode null", R"({"mode":null,"hosts":["h"]})", off, {}, {}},
        {"hosts not an array", R"({"mode":"lockdown","hosts":"h"})", off, {}, {}},
        {"hosts with a number", R"({"mode":"lockdown","hosts":["h",1]})", off, {}, {}},
        {"resolved null", R"({"mode":"lockdown","resolved":null})", off, {}, {}},
        {"resolved with a number", R"({"mode":"lockdown","resolved":["1.2.3.4",5]})", off, {}, {}},
        {"a key twice", R"({"mode":"lockdown","hosts":["h"],"mode":"lockdown"})", off, {}, {}},
        {"not an object", R"(["lockdown"])", off, {}, {}},
        {"torn", R"({"mode":"lockdown","hosts":["h")", off, {}, {}},
        {"empty", "", off, {}, {}},
        {"invalid UTF-8", "{\"mode\":\"lockdown\",\"hosts\":[\"\xff\"]}", off, {}, {}},
    };
    for (const auto& c : cases) {
        const std::string p = path("pelbux-ks.json");
        write(p, c.text);
        const auto s = read_kill_switch(p);
        EXPECT_EQ(s.mode, c.mode) << c.what;
        EXPECT_EQ(s.hosts, c.hosts) << c.what;
        EXPECT_EQ(dotted(s.allowed), c.resolved) << c.what;
        // The tunnel flag is not among the stored fields, so a state just read starts with the
        // tunnel down whatever its mode.
        EXPECT_FALSE(s.tunnel_up) << c.what;
        EXPECT_EQ(s.path, p) << c.what;  // the path is kept, so the next change saves a good file
    }

    // An absent file gives the same Off as a damaged one and keeps its path too, so a first save
    // knows where to write.
    const auto missing = read_kill_switch(path("absent.json"));
    EXPECT_EQ(missing.mode, off);
    EXPECT_EQ(missing.path, path("absent.json"));
}

TEST_F(KillSwitchFile, BytesAreTwoSpaceJsonInFieldOrderWithoutTrailingBreak) {
    KillSwitchState s;
    s.mode = KillSwitchMode::Lockdown;
    // Empty lists are written out as [] although the reader would accept their absence.
    EXPECT_EQ(persisted_text(s), "{\n  \"mode\": \"lockdown\",\n  \"hosts\": [],\n  \"resolved\": []\n}");

    s.mode = KillSwitchMode::Standard;
    s.hosts = {"сервер.example", "198.51.100.7"};
    s.allowed = {*text::parse_ipv4_u32("198.51.100.7"), *text::parse_ipv4_u32("203.0.113.5")};
    EXPECT_EQ(persisted_text(s),
              "{\n  \"mode\": \"standard\",\n  \"hosts\": [\n    \"сервер.example\",\n"
              "    \"198.51.100.7\"\n  ],\n  \"resolved\": [\n    \"198.51.100.7\",\n"
              "    \"203.0.113.5\"\n  ]\n}");
}

TEST_F(KillSwitchFile, SaveIsOwnerOnlyMakesDirectoriesAndReadsBack) {
    KillSwitchState s;
    s.mode = KillSwitchMode::Lockdown;
    s.hosts = {"a.example"};
    s.allowed = {*text::parse_ipv4_u32("203.0.113.5")};
    // Two directory levels lie between the fixture's directory and the file; the save has to make
    // both, and each is checked for 0700 below.
    s.path = path("config/app.id/pelbux-ks.json");
    ASSERT_TRUE(save_kill_switch(s));
    EXPECT_EQ(read(*s.path), persisted_text(s));
    EXPECT_EQ(mode_bits(*s.path), 0600u);
    EXPECT_EQ(mode_bits(path("config")), 0700u);
    EXPECT_EQ(mode_bits(path("config/app.id")), 0700u);
    // Nothing but the file is left in the directory (no temporary siblings).
    EXPECT_EQ(std::distance(fs::directory_iterator(path("config/app.id")), fs::directory_iterator()), 1);

    const auto back = read_kill_switch(s.path);
    EXPECT_EQ(back.mode, s.mode);
    EXPECT_EQ(back.hosts, s.hosts);
    EXPECT_EQ(back.allowed, s.allowed);
}

// A save must put a regular file in the link's place. Following the link would overwrite whatever
// file it points to, which the untouched target rules out.
TEST_F(KillSwitchFile, SaveReplacesASymlinkInsteadOfWritingThroughIt) {
    const std::string target = path("elsewhere");
    write(target, "untouched");
    KillSwitchState s;
    s.path = path("pelbux-ks.json");
    fs::create_symlink(target, *s.path);
    ASSERT_TRUE(save_kill_switch(s));
    EXPECT_FALSE(fs::is_symlink(*s.path));
    EXPECT_EQ(read(target), "untouched");
    EXPECT_EQ(read(*s.path), persisted_text(s));
}

TEST_F(KillSwitchFile, FailuresAreAnsweredAndLeaveTheFileAlone) {
    // The parent "directory" is a file: nothing can be written, nothing crashes.
    write(path("blocker"), "x");
    KillSwitchState s;
    s.path = path("blocker/pelbux-ks.json");
    auto saved = save_kill_switch(s);
    ASSERT_FALSE(saved);
    // rfind from position 0 can match only at the very start, so this is a starts-with check; the
    // reason after the prefix is left open.
    EXPECT_EQ(saved.error().rfind(*s.path + " не записан: ", 0), 0u) << saved.error();
    EXPECT_EQ(read(path("blocker")), "x");

    // No path: never saved.
    KillSwitchState none;
    ASSERT_TRUE(save_kill_switch(none));
    // A state without a path reports success and writes nothing: the one entry counted is the
    // blocker file from above.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// An unset config_home means there is no place for the file, which is answered with nullopt rather
// than a relative path.
TEST(KillSwitchPath, ConfigDirectoryJoinedWithTheFileNameOrNone) {
    shell::Paths p;
    EXPECT_EQ(kill_switch_file(p), std::nullopt);
    p.config_home = "/home/u/.config";
    auto f = kill_switch_file(p);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, p.app_config_dir() + "/pelbux-ks.json");
}

// Names are neither trimmed nor case-folded. The last loop ties the two directions together: a
// mode whose written name the parser refused would come back from the file as Off.
TEST(KillSwitchMode, NamesAreExact) {
    EXPECT_EQ(parse_kill_switch_mode("off"), KillSwitchMode::Off);
    EXPECT_EQ(parse_kill_switch_mode("standard"), KillSwitchMode::Standard);
    EXPECT_EQ(parse_kill_switch_mode("lockdown"), KillSwitchMode::Lockdown);
    for (const char* bad : {"Lockdown", "OFF", " off", "off ", "", "lock down"}) {
        EXPECT_EQ(parse_kill_switch_mode(bad), std::nullopt) << bad;
    }
    for (auto m : {KillSwitchMode::Off, KillSwitchMode::Standard, KillSwitchMode::Lockdown}) {
        EXPECT_EQ(parse_kill_switch_mode(kill_switch_mode_name(m)), m);
    }
}
