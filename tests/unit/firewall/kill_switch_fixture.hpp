// A private directory per test and the file helpers the kill-switch tests share.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"

class KillSwitchDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pelbux-ks-XXXXXX";
        // tmpl holds the real name only after this call. A fatal failure here keeps the test body
        // from running.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& p, const std::string& text) const {
        // The temporary stream closes at the end of the statement, so the text is in the file on
        // return.
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string read(const std::string& p) const { return pelbux::files::read_file(p).value_or("<missing>"); }

    std::string dir_;
};
