// The desktop user a root start serves (the one whose session started it through sudo or
// pkexec): the window becomes that user before anything else (lib/desktop_session.hpp).
#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>


namespace pelbux {

struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;  // from the passwd entry, never from the environment
};

// A variable of the environment the process was started with.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The passwd entry of uid with its groups (as the passwd and group files say now).
std::optional<DesktopUser> desktop_user_of(uid_t uid);

}  // namespace pelbux
