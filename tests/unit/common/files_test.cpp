#include "common/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace pelbux::files;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pelbux-files-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_F(FilesTest, AtomicWriteIsOwnerOnlyAndReplaces) {
    std::string p = dir_ + "/secret.json";
    ASSERT_TRUE(write_atomic_owner_only(p, "one"));
    ASSERT_TRUE(write_atomic_owner_only(p, "two"));
    EXPECT_EQ(read_file(p), "two");
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary siblings stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, AtomicWriteIntoMissingDirectoryFailsWithText) {
    auto r = write_atomic_owner_only(dir_ + "/no/such/file", "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("No such file"), std::string::npos);
}

TEST_F(FilesTest, RewriteInPlaceKeepsSymlink) {
    std::string target = dir_ + "/target";
    std::string link = dir_ + "/link";
    ASSERT_TRUE(write_atomic(target, "old", 0644));
    fs::create_symlink(target, link);
    ASSERT_TRUE(rewrite_in_place(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), "new");
}

// Root writing into a directory of another user (the user's home): what it creates is handed to
// that user, with the mode asked for; a file that was already there keeps its owner.
TEST_F(FilesTest, AsRootWhatIsCreatedInAnotherUsersDirectoryIsTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string home = dir_ + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), 4242, 4343), 0);
    auto owner = [](const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
               std::to_string(st.st_mode & 07777);
    };
    ASSERT_TRUE(make_dirs(home + "/a/b", 0700));
    EXPECT_EQ(owner(home + "/a"), "4242:4343 448");  // 0700
    EXPECT_EQ(owner(home + "/a/b"), "4242:4343 448");
    ASSERT_TRUE(write_atomic(home + "/a/b/entry", "x", 0644));
    EXPECT_EQ(owner(home + "/a/b/entry"), "4242:4343 420");  // 0644
    ASSERT_TRUE(write_atomic_owner_only(home + "/secret", "x"));
    EXPECT_EQ(owner(home + "/secret"), "4242:4343 384");  // 0600

    // In a directory of root's own, nothing changes hands.
    ASSERT_TRUE(write_atomic(dir_ + "/own", "x", 0644));
    EXPECT_EQ(owner(dir_ + "/own"), "0:" + std::to_string(::getegid()) + " 420");
}
