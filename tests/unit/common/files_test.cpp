/*
 * Exercises the file writers on a real directory under /tmp: replacing a file whole with
 * owner-only mode, returning error text when the directory is missing, and writing through a
 * symlink. Each test gets a fresh directory, removed afterwards.
 */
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
    // The mask drops the file-type bits that st_mode also carries, leaving the permissions.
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
    // The write has to land in target: renaming a new file over the link would leave "old" there
    // and a plain file at link.
    ASSERT_TRUE(rewrite_in_place(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), "new");
}
