// A private scratch directory per test, removed with its files afterwards, and small file helpers.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pelbux::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pelbux-test-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        // Without a directory of its own a test would write wherever an empty path leads (as
        // root, into "/"): stop here instead.
        if (!made) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }
    // Writes name (its directories made as needed) and returns its path.
    std::string file(const std::string& name, const std::string& content, unsigned mode = 0644) const {
        std::string p = sub(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

inline void write_text(const std::string& path, const std::string& text, unsigned mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string TempDir::read(const std::string& name) const { return read_text(sub(name)); }

// Permission bits of path itself (a link is not followed); 0 when it is missing.
inline unsigned file_mode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace pelbux::test
