/*
 * Checks a store that keeps one token in one file, working on real scratch directories. The first
 * test walks a single store through empty, set, overwritten and cleared, so each step relies on
 * the state the previous one left. The other two cover refusal: a symbolic link where the file
 * belongs, and a store built with no directory.
 */
#include "shell/xdg/secret_file_store.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace pelbux::shell::xdg;
using pelbux::test::TempDir;

TEST(SecretFileStore, RoundTripOwnerOnly) {
    TempDir tmp;
    std::string dir = tmp.sub("config/app.example.test");
    SecretFileStore s(dir);
    // A missing file is success without a value, so the result and the optional inside it are
    // checked separately.
    auto empty = s.get_token();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_FALSE(empty->has_value());
    EXPECT_TRUE(s.clear_token()) << "clearing nothing is fine";

    // The line break and the control byte would expose a store that trims the token or cuts it
    // short.
    const std::string token = "eyJ0eXAi.payload.sig\nwith-newline\x01";
    ASSERT_TRUE(s.set_token(token));
    EXPECT_EQ(pelbux::test::file_mode(dir), 0700u);
    EXPECT_EQ(pelbux::test::file_mode(s.file_path()), 0600u);
    auto got = s.get_token();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, token);

    ASSERT_TRUE(s.set_token("second"));
    EXPECT_EQ(s.get_token().value().value_or(""), "second");

    ASSERT_TRUE(s.clear_token());
    EXPECT_FALSE(std::filesystem::exists(s.file_path()));
    EXPECT_FALSE(s.get_token().value().has_value());
}

TEST(SecretFileStore, ASymlinkInPlaceOfTheFileIsNotFollowed) {
    TempDir tmp;
    SecretFileStore s(tmp.path());
    pelbux::test::write_text(tmp.sub("elsewhere"), "not-a-token");
    ASSERT_EQ(::symlink(tmp.sub("elsewhere").c_str(), s.file_path().c_str()), 0);
    EXPECT_FALSE(s.get_token());
    // Writing replaces the link itself; the file it pointed at is untouched.
    ASSERT_TRUE(s.set_token("t"));
    EXPECT_EQ(pelbux::test::read_text(tmp.sub("elsewhere")), "not-a-token");
    EXPECT_EQ(s.get_token().value().value_or(""), "t");
}

TEST(SecretFileStore, WithoutADirectoryEveryOperationFails) {
    SecretFileStore s("");
    EXPECT_FALSE(s.get_token());
    EXPECT_FALSE(s.set_token("t"));
    EXPECT_FALSE(s.clear_token());
}
