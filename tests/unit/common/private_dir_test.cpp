/*
 * Drives PrivateDir against real directories under a fresh /tmp directory per test. Opening a path
 * creates what is missing and checks what exists; files are then written, read and removed by name
 * through the opened object. The tests cover the modes and owner it creates, the directories it
 * refuses and the error that names them, writes after the path has been re-pointed, and which
 * spellings of a path it accepts. The refusal test runs only as root, because it gives directories
 * to another user.
 */
#include "common/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using pelbux::files::PrivateDir;

namespace {

// Needs only to differ from root's uid; chown takes the bare number, so no account has to exist
// for it.
constexpr uid_t kOtherUid = 65534;

class PrivateDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pelbux-private-XXXXXX";
        // mkdtemp fills in the X's within tmpl itself, so dir_ is copied only after the call.
        // Aborting on failure keeps the tests from running with an empty dir_, where dir_ + "/run"
        // would mean /run.
        if (!::mkdtemp(tmpl)) std::abort();
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

bool empty_dir(const std::string& p) { return fs::is_empty(p); }

// Directories are allowed at any depth, because the symlink cases create some themselves;
// empty_dir would fail on those.
bool holds_no_file(const std::string& p) {
    for (const auto& e : fs::recursive_directory_iterator(p))
        if (!e.is_directory()) return false;
    return true;
}

TEST_F(PrivateDirTest, CreatesMissingDirectoriesOwnerOnlyAndKeepsFilesThere) {
    const std::string path = dir_ + "/run/pelbux";
    auto d = PrivateDir::open(path);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->path(), path);
    // Both levels were missing, so both must come out as 0700. lstat does not follow links, so a
    // symlink to a directory would not pass here.
    for (const std::string& p : {dir_ + "/run", path}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    ASSERT_TRUE(d->write_file("a.json", "one"));
    ASSERT_TRUE(d->write_file("a.json", "two"));
    EXPECT_EQ(d->read_file("a.json"), "two");
    struct stat st {};
    ASSERT_EQ(::stat(d->path_of("a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(d->read_file("missing"), std::nullopt);
    EXPECT_TRUE(d->remove_file("a.json"));
    EXPECT_FALSE(fs::exists(path + "/a.json"));
    // The name is already gone, so a second removal reports false.
    EXPECT_FALSE(d->remove_file("a.json"));
    // Opened again: the same directory passes its own checks.
    EXPECT_TRUE(PrivateDir::open(path + "/"));
}

// Each case prepares dir_/target (or what stands on the way to it) so that a root-owned file
// written there could be read or swapped by someone else; the open is refused and nothing is
// written anywhere.
TEST_F(PrivateDirTest, RefusesDirectoriesOthersCouldChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories to another user";
    struct Case {
        const char* what;
        std::string path;                  // the directory asked for
        std::function<void()> prepare;     // makes it unsafe
        // Differs from path in the "/sub" cases: there the fault lies in target, one level above
        // the directory asked for.
        std::string refused;               // the path the error names
    };
    const std::string target = dir_ + "/target";
    const std::string elsewhere = dir_ + "/elsewhere";
    std::vector<Case> cases = {
        {"the directory is a symlink", target,
         [&] { fs::create_directory(elsewhere); ::chmod(elsewhere.c_str(), 0700);
               fs::create_directory_symlink(elsewhere, target); },
         target},
        {"a symlink on the way", target + "/sub",
         [&] { fs::create_directories(elsewhere + "/sub"); ::chmod(elsewhere.c_str(), 0700);
               ::chmod((elsewhere + "/sub").c_str(), 0700);
               // elsewhere and its sub are real 0700 directories, which leaves the link at target
               // as the only ground for refusal.
               fs::create_directory_symlink(elsewhere, target); },
         target},
        {"owned by another user", target,
         [&] { fs::create_directory(target); ::chmod(target.c_str(), 0700);
               ASSERT_EQ(::chown(target.c_str(), kOtherUid, kOtherUid), 0); },
         target},
        {"group-writable", target,
         [&] { fs::create_directory(target); ::chmod(target.c_str(), 0770); },
         target},
        {"readable by others", target,
         [&] { fs::create_directory(target); ::chmod(target.c_str(), 0755); },
         target},
        {"a parent owned by another user", target + "/sub",
         [&] { fs::create_directories(target + "/sub"); ::chmod((target + "/sub").c_str(), 0700);
               // Only target changes hands; sub keeps its owner and 0700 mode, so a check of the
               // last directory alone would let this case pass.
               ASSERT_EQ(::chown(target.c_str(), kOtherUid, kOtherUid), 0); },
         target},
        {"a parent anyone may write without the sticky bit", target + "/sub",
         [&] { fs::create_directories(target + "/sub"); ::chmod((target + "/sub").c_str(), 0700);
               ::chmod(target.c_str(), 0777); },
         target},
        {"a plain file in its place", target,
         [&] { std::ofstream(target) << "x"; },
         target},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases reuse the same two names, so each starts by clearing them. remove_all deletes
        // a symlink itself, not what it points to, hence the separate call for elsewhere.
        fs::remove_all(target);
        fs::remove_all(elsewhere);
        c.prepare();
        auto d = PrivateDir::open(c.path);
        ASSERT_FALSE(d);
        // rfind with position 0 can match only at the very start, so a result of 0 means the error
        // begins with the refused path and a colon.
        EXPECT_EQ(d.error().rfind(c.refused + ": ", 0), 0u) << d.error();
        // Only the symlink cases create elsewhere.
        if (fs::is_directory(elsewhere)) {
            EXPECT_TRUE(holds_no_file(elsewhere));
        }
        EXPECT_FALSE(fs::exists(c.path + "/x"));
    }
}

// The checked directory is used through its descriptor: a path re-pointed after the check (here
// the directory moved away and a symlink to a directory the attacker reads put in its place)
// does not send the write elsewhere.
TEST_F(PrivateDirTest, WritesGoThroughTheCheckedDirectory) {
    const std::string path = dir_ + "/run";
    auto d = PrivateDir::open(path);
    ASSERT_TRUE(d) << d.error();
    // A rename keeps the directory itself, so the descriptor held by d still refers to it under
    // its new name.
    fs::rename(path, dir_ + "/moved");
    fs::create_directory(dir_ + "/attacker");
    fs::create_directory_symlink(dir_ + "/attacker", path);
    ASSERT_TRUE(d->write_file("secret.json", "s"));
    EXPECT_TRUE(empty_dir(dir_ + "/attacker"));
    std::ifstream in(dir_ + "/moved/secret.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "s");
}

TEST_F(PrivateDirTest, NamesItsParentAndRefusesPathsThatAreNotPlain) {
    auto both = PrivateDir::open_parent_of(dir_ + "/state/resolv.conf.saved");
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->first.path(), dir_ + "/state");
    // The last component is handed back as a name for use within the opened directory, which did
    // not exist before this call.
    EXPECT_EQ(both->second, "resolv.conf.saved");
    for (const std::string& bad : {std::string("relative/dir"), dir_ + "/../x", std::string()}) {
        EXPECT_FALSE(PrivateDir::open(bad)) << bad;
    }
    // With a trailing slash no file name is left. The directory exists by now, so its absence
    // cannot be the cause.
    EXPECT_FALSE(PrivateDir::open_parent_of(dir_ + "/state/"));
}

}  // namespace
