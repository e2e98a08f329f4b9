// The reader for files another user can touch, and the writer that works in a user's home as
// that user: what a hostile user can plant there (links, FIFOs, devices, huge files, directories
// of someone else) is refused at once and never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/home_files.hpp"

namespace fs = std::filesystem;
using namespace pelbux::files;

namespace {

class UntrustedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array, and dir_
        // copies the finished name out of it.
        char tmpl[] = "/tmp/pelbux-untrusted-XXXXXX";
        dir_ = mkdtemp(tmpl);
        ::chmod(dir_.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // A failed write is reported but does not stop the test, and the path is returned either way.
    std::string put(const std::string& name, const std::string& text) {
        std::string p = dir_ + "/" + name;
        EXPECT_TRUE(write_atomic(p, text, 0644));
        return p;
    }
    std::string dir_;
};

TEST_F(UntrustedFiles, ReaderRefusesWhatIsNotAPlainSmallFileOfItsOwnerAtOnce) {
    const std::string ok = put("ok.json", R"({"mode":"off"})");
    // The limit is inclusive: a file of exactly kUntrustedReadLimit bytes is read, one byte more
    // is refused.
    const std::string full = put("full", std::string(kUntrustedReadLimit, 'x'));
    const std::string over = put("over", std::string(kUntrustedReadLimit + 1, 'x'));
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(ok, dir_ + "/link");
    // The link itself is the reason for the refusal here, not the device behind it; the table also
    // names /dev/zero directly to reach the device check.
    fs::create_symlink("/dev/zero", dir_ + "/zero");
    fs::create_directory(dir_ + "/dir");

    struct Case {
        std::string path;
        bool read;
        const char* why;  // part of the refusal
    } cases[] = {
        {ok, true, ""},
        {full, true, ""},
        {over, false, "larger than 65536"},
        {fifo, false, "FIFO"},  // would block a plain open for ever
        {dir_ + "/link", false, "symbolic link"},
        {dir_ + "/zero", false, "symbolic link"},  // would grow the reader without end
        {"/dev/zero", false, "device"},
        {dir_ + "/dir", false, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = read_untrusted(c.path);
        // Fatal on purpose: the lines below read r.error(), which only exists when the read was
        // refused as expected.
        ASSERT_EQ(static_cast<bool>(r), c.read) << (r ? "" : r.error().reason);
        if (!r) {
            // A refused file does exist, so absent stays false; it is true only for the missing
            // path at the end, which lets a caller tell the two apart.
            EXPECT_FALSE(r.error().absent);
            EXPECT_NE(r.error().reason.find(c.why), std::string::npos) << r.error().reason;
        }
    }
    EXPECT_EQ(*read_untrusted(ok), R"({"mode":"off"})");
    auto missing = read_untrusted(dir_ + "/missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().absent);
}

TEST_F(UntrustedFiles, ReaderTakesOnlyTheOwnersItIsGiven) {
    // Giving a file to another uid takes root, so an ordinary run skips this test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string p = put("theirs.json", "{}");
    ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
    // With no owners named, a file of uid 4242 is refused even to root, and the reason names the
    // uid.
    auto mine = read_untrusted(p);
    ASSERT_FALSE(mine);
    EXPECT_NE(mine.error().reason.find("owned by uid 4242"), std::string::npos);
    int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    // The name is resolved relative to the open directory, and the list admits uid 4242 as well as
    // root. A refusal would turn into the text "refused" and fail the comparison.
    EXPECT_EQ(read_untrusted_at(dir, "theirs.json", {4242, 0}).value_or("refused"), "{}");
    ::close(dir);
}

TEST_F(UntrustedFiles, HomeFilesOfSelfWriteRemoveAndLookWithoutFollowingLinks) {
    auto home = HomeFiles::of_self(dir_ + "/config");
    // Neither config nor autostart exists yet; the write makes both on its way to the file.
    ASSERT_TRUE(home.write_file({"autostart"}, "a.desktop", "[Desktop Entry]\n", 0644));
    EXPECT_EQ(home.path_of({"autostart"}, "a.desktop"), dir_ + "/config/autostart/a.desktop");
    EXPECT_EQ(home.is_regular_file({"autostart"}, "a.desktop").value_or(false), true);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/config/autostart").c_str(), &st), 0);
    // The 0644 passed above applies to the file alone; the directory made for it is private to its
    // owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(home.remove_file({"autostart"}, "a.desktop"));
    // The fallback is the opposite of the expected answer, so an error fails the check just as a
    // wrong answer would.
    EXPECT_EQ(home.is_regular_file({"autostart"}, "a.desktop").value_or(true), false);
    EXPECT_TRUE(home.remove_file({"autostart"}, "a.desktop"));  // absent: nothing to do
    EXPECT_TRUE(home.remove_file({"nowhere"}, "a.desktop"));

    // A directory on the way replaced by a link: refused, the target stays as it was.
    fs::create_directory(dir_ + "/elsewhere");
    // The real directory has to go first, since a link cannot be created over an existing name.
    fs::remove_all(dir_ + "/config/autostart");
    fs::create_symlink(dir_ + "/elsewhere", dir_ + "/config/autostart");
    auto w = home.write_file({"autostart"}, "a.desktop", "x", 0644);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().find("symbolic link"), std::string::npos) << w.error();
    // This tests the result itself, not the bool inside: the lookup must end in an error rather
    // than answer "no such file".
    EXPECT_FALSE(home.is_regular_file({"autostart"}, "a.desktop"));
    EXPECT_FALSE(home.remove_file({"autostart"}, "a.desktop"));
    EXPECT_TRUE(fs::is_empty(dir_ + "/elsewhere"));
    // A parent step among the directories would lead out of the base, so it is refused.
    EXPECT_FALSE(home.write_file({".."}, "a", "x", 0644));
}

}  // namespace
