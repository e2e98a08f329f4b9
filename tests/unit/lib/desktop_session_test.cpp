// Whose display a root start draws on, and what such a start does: become the user sudo or
// pkexec names, stay root on root's own display, refuse on anyone else's (or an unknown one).
#include "lib/desktop_session.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

using namespace pelbux;

namespace {

// A listening-less Unix socket file at path (what an X or Wayland server leaves there).
void make_socket(const std::string& path, std::optional<uid_t> owner = std::nullopt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::close(fd);
    if (owner) {
        ASSERT_EQ(::lchown(path.c_str(), *owner, static_cast<gid_t>(-1)), 0);
    }
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// The sockets: X7 (this process's), W-other (another uid's when the test can give it one), X9
// a plain file. Wayland comes first when its socket is there; a TCP display, an X display
// without a socket and a malformed name have no owner.
TEST(DisplayOwner, WaylandSocketFirstThenTheLocalXSocket) {
    test::TempDir dir;
    const uid_t me = ::geteuid();
    const uid_t other = me == 0 ? 65534 : me;  // chown needs root
    make_socket(dir.sub("X7"));
    make_socket(dir.sub("wayland-1"), me == 0 ? std::optional<uid_t>(other) : std::nullopt);
    dir.file("X9", "");
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<uid_t> owner;
    };
    const std::string d = dir.path();
    const std::vector<Case> cases = {
        {{{"DISPLAY", ":7"}}, me},
        {{{"DISPLAY", ":7.0"}}, me},
        {{{"DISPLAY", "unix:7"}}, me},
        {{{"DISPLAY", "localhost:7"}}, std::nullopt},
        {{{"DISPLAY", ":8"}}, std::nullopt},
        {{{"DISPLAY", ":9"}}, std::nullopt},
        {{{"DISPLAY", ":x"}}, std::nullopt},
        {{{"DISPLAY", ""}}, std::nullopt},
        {{}, std::nullopt},
        {{{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", d}, {"DISPLAY", ":7"}}, other},
        {{{"WAYLAND_DISPLAY", d + "/wayland-1"}, {"DISPLAY", ":7"}}, other},
        // No such Wayland socket (or no runtime directory to find it in): the X display counts.
        {{{"WAYLAND_DISPLAY", "wayland-2"}, {"XDG_RUNTIME_DIR", d}, {"DISPLAY", ":7"}}, me},
        {{{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":7"}}, me},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(display_owner(env_of(c.env), d), c.owner);
    }
}

TEST(PlanRootStart, BecomeTheNamedUserStayOnlyOnRootsDisplayElseRefuse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the sockets their owners";
    test::TempDir dir;
    make_socket(dir.sub("X3"), 0);
    make_socket(dir.sub("X4"), 65534);
    struct Case {
        std::map<std::string, std::string> env;
        RootStart what;
    };
    const std::vector<Case> cases = {
        {{{"SUDO_UID", "65534"}, {"DISPLAY", ":4"}}, RootStart::Become},
        {{{"PKEXEC_UID", "65534"}, {"DISPLAY", ":3"}}, RootStart::Become},
        {{{"DISPLAY", ":3"}}, RootStart::StayRoot},
        // su, doas, a root shell on the user's display.
        {{{"DISPLAY", ":4"}}, RootStart::Refuse},
        {{{"SUDO_UID", "0"}, {"DISPLAY", ":4"}}, RootStart::Refuse},
        // Nothing known about the display: not taken for root's.
        {{{"DISPLAY", "remote:3"}}, RootStart::Refuse},
        {{}, RootStart::Refuse},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
        SCOPED_TRACE(trace);
        auto plan = plan_root_start(env_of(c.env), dir.path());
        EXPECT_EQ(plan.what, c.what);
        EXPECT_EQ(plan.user.has_value(), c.what == RootStart::Become);
    }
}

}  // namespace
