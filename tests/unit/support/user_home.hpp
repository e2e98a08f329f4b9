// A home directory that belongs to an unprivileged user, for tests that run as root and check
// that what the program creates there is the user's.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "support/temp_dir.hpp"

namespace pelbux::test {

struct Ownership {
    uid_t uid = 0;
    gid_t gid = 0;
    unsigned mode = 0;
    bool operator==(const Ownership&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Ownership& o) {
    return os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

// Owner, group and permission bits of path itself; all zero when it is missing.
inline Ownership ownership(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

// tmp opened for everyone to pass through, with tmp/home owned by uid:gid (mode 0700).
inline std::string make_user_home(const TempDir& tmp, uid_t uid, gid_t gid) {
    ::chmod(tmp.path().c_str(), 0755);
    std::string home = tmp.sub("home");
    std::filesystem::create_directory(home);
    if (::chown(home.c_str(), uid, gid) != 0) return {};
    ::chmod(home.c_str(), 0700);
    return home;
}

}  // namespace pelbux::test
