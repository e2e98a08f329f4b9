// The export writer against what can sit at the path chosen in the dialog: a link to another
// file, a FIFO (with and without a reader), a directory.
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
    ASSERT_TRUE(write_chosen_file(p, "a longer first text"));
    ASSERT_TRUE(write_chosen_file(p, "short"));
    EXPECT_EQ(read_file(p), "short");  // replaced, not overwritten in part

    const auto missing = write_chosen_file(home_ + "/no/such/x.txt", "x");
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = home_ + "/chosen.txt";
        fs::remove_all(p);
        c.plant(p);
        theirs(p);
        const auto r = write_chosen_file(p, "planted");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(read_file(victim_), "root's");
        EXPECT_EQ(owner_of(dir_ + "/made-by-root"), "absent");
    }

    // A FIFO that someone holds open for reading opens at once; it is still refused, and not a
    // byte reaches the reader.
    const std::string fifo = home_ + "/fifo.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    theirs(fifo);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto r = write_chosen_file(fifo, "planted");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not a regular file");
    char buf[16];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
}

}  // namespace
