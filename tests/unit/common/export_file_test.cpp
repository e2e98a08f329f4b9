// The export writer against what a user can plant at the path they will choose: a link to a file
// of root's, a FIFO, a hard link, a directory, a file that root left there.
#include "common/export_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/files.hpp"

namespace fs = std::filesystem;
using namespace pelbux::files;

namespace {

constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4343;

class ExportFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pelbux-export-XXXXXX";
        dir_ = mkdtemp(tmpl);
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
        // Root's own file beside the user's directory: what a planted link aims at.
        victim_ = dir_ + "/root-file";
        ASSERT_TRUE(write_atomic(victim_, "root's", 0644));
        home_ = dir_ + "/home";
        ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(home_.c_str(), kUser, kGroup), 0);
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    // What the test plants in the home is the user's, as if they had made it.
    static void theirs(const std::string& p) {
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown(p.c_str(), kUser, kGroup), 0);
        }
    }

    static std::string owner_of(const std::string& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return "absent";
        return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    }

    std::string dir_, victim_, home_;
};

TEST_F(ExportFileTest, CreatesAndReplacesAndNamesTheSystemsReason) {
    const std::string p = home_ + "/logs.txt";
    ASSERT_TRUE(write_as_dir_owner(p, "a longer first text"));
    ASSERT_TRUE(write_as_dir_owner(p, "short"));
    EXPECT_EQ(read_file(p), "short");  // replaced, not overwritten in part

    const auto missing = write_as_dir_owner(home_ + "/no/such/x.txt", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// Each thing planted at the chosen path is refused, without blocking, and root's file keeps its
// text. The FIFO is tried both without a reader and with one waiting on it.
TEST_F(ExportFileTest, PlantedNamesAreRefusedAndNothingOfRootsChanges) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        const char* error;
        bool root_only = false;
    };
    const std::vector<Case> cases = {
        {"symlink to root's file",
         [&](const std::string& p) { fs::create_symlink(victim_, p); },
         "Too many levels of symbolic links"},
        {"dangling symlink into root's directory",
         [&](const std::string& p) { fs::create_symlink(dir_ + "/made-by-root", p); },
         "Too many levels of symbolic links"},
        {"FIFO without a reader",
         [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
         "No such device or address"},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); },
         "Is a directory"},
        {"hard link to root's file",
         [&](const std::string& p) { ASSERT_EQ(::link(victim_.c_str(), p.c_str()), 0); },
         "Permission denied", true},
        {"root's own file left in the user's directory",
         [](const std::string& p) {
             ASSERT_TRUE(write_atomic(p, "root's", 0644));
             ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);  // the helper hands what it makes over
         },
         "Permission denied", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_only && ::geteuid() != 0) continue;
        const std::string p = home_ + "/chosen.txt";
        fs::remove_all(p);
        c.plant(p);
        if (!c.root_only) theirs(p);
        const auto r = write_as_dir_owner(p, "planted");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(read_file(victim_), "root's");
        if (c.root_only) {
            EXPECT_EQ(read_file(p), "root's");
        }
        EXPECT_EQ(owner_of(dir_ + "/made-by-root"), "absent");
    }

    // A FIFO that someone holds open for reading opens at once; it is still refused, and not a
    // byte reaches the reader.
    const std::string fifo = home_ + "/fifo.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    theirs(fifo);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto r = write_as_dir_owner(fifo, "planted");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not a regular file");
    char buf[16];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
}

// As root in another user's directory: the new file is theirs, an existing file of theirs is
// rewritten and stays theirs, and in root's own directory root writes as itself.
TEST_F(ExportFileTest, AsRootTheFileBelongsToTheDirectorysOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string fresh = home_ + "/pelbux-logs-1.txt";
    ASSERT_TRUE(write_as_dir_owner(fresh, "x"));
    EXPECT_EQ(owner_of(fresh), "4242:4343");

    const std::string theirs = home_ + "/theirs.txt";
    ASSERT_TRUE(write_atomic(theirs, "old", 0600));
    ASSERT_EQ(::chown(theirs.c_str(), kUser, kGroup), 0);
    ASSERT_TRUE(write_as_dir_owner(theirs, "new"));
    EXPECT_EQ(read_file(theirs), "new");
    EXPECT_EQ(owner_of(theirs), "4242:4343");

    // A directory the user cannot write: refused as it would be for them.
    const std::string closed = home_ + "/closed";
    ASSERT_EQ(::mkdir(closed.c_str(), 0755), 0);
    ASSERT_EQ(::chown(closed.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
    const auto refused = write_as_dir_owner(closed + "/x.txt", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Permission denied");

    ASSERT_TRUE(write_as_dir_owner(dir_ + "/own.txt", "x"));
    EXPECT_EQ(owner_of(dir_ + "/own.txt"), "0:" + std::to_string(::getegid()));
}

}  // namespace
