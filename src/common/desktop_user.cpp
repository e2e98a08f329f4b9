#include "common/desktop_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace pelbux {

std::optional<DesktopUser> desktop_user_of(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    DesktopUser u;
    u.uid = uid;
    u.gid = pw.pw_gid;
    u.name = pw.pw_name ? pw.pw_name : "";
    u.home = pw.pw_dir ? pw.pw_dir : "";
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (::getgrouplist(u.name.c_str(), u.gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (::getgrouplist(u.name.c_str(), u.gid, groups.data(), &n) < 0) n = 0;
    }
    groups.resize(static_cast<size_t>(n));
    if (groups.empty()) groups.push_back(u.gid);
    u.groups = std::move(groups);
    return u;
}

}  // namespace pelbux
