/*
 * Checks how the machine's own IPv4 address is found: pick the interface of the default route,
 * then read that interface's address. The parsing is tested on fixed text and the cache with times
 * passed in as numbers, so neither needs a network or a real wait. The detection as a whole runs
 * against a shell script that takes the place of the ip command and logs each call.
 */
#include "commands/ping/primary_address.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace pelbux::ping {
namespace {

TEST(PrimaryAddress, TheInterfaceOfTheFirstDefaultRouteThatIsNoTunnel) {
    struct Case {
        std::string routes;
        std::optional<std::string> device;
    };
    // Tunnel names are skipped whatever their case, and "tun" need not come first, as Wintun
    // shows. The last line counts even without a newline at its end.
    const std::vector<Case> cases = {
        {"default via 192.168.1.1 dev eth0 proto dhcp metric 100\n", "eth0"},
        {"default dev pelbux0 scope link\ndefault via 192.168.1.1 dev wlan0\n", "wlan0"},
        {"default dev tun0\ndefault dev TUN3\ndefault dev Wintun\ndefault via 10.0.0.1 dev enp3s0",
         "enp3s0"},
        // A line without a word after "dev" does not count; the next one does.
        {"default via 10.0.0.1 dev\ndefault via 10.0.0.1 dev eth1\n", "eth1"},
        {"default via 10.0.0.1 proto static\n", std::nullopt},
        {"", std::nullopt},
        {"default dev pelbux0\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(default_route_interface(c.routes), c.device) << c.routes;
    // The prefix length after the slash is cut off.
    EXPECT_EQ(first_inet_address("2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global"),
              "192.168.1.20");
    // The word must be exactly "inet", so the inet6 address is passed over; an address without a
    // slash is taken as it is.
    EXPECT_EQ(first_inet_address("2: eth0 inet6 fe80::1/64 inet 10.1.2.3 scope"), "10.1.2.3");
    EXPECT_EQ(first_inet_address("2: eth0 inet"), std::nullopt);
    EXPECT_EQ(first_inet_address(""), std::nullopt);
}

TEST(PrimaryAddress, TheCacheIsFreshForFiveWholeSeconds) {
    PrimaryAddressCache cache;
    EXPECT_EQ(cached_primary_address(1000, cache), std::nullopt);
    store_primary_address("10.0.0.5", 1000, cache);
    // The outer optional tells whether a fresh entry exists, the inner one holds the address. An
    // age of 4999 ms is still fresh; at 5000 ms, in the next check, the entry has expired.
    EXPECT_EQ(cached_primary_address(5999, cache), std::optional<std::optional<std::string>>("10.0.0.5"));
    EXPECT_EQ(cached_primary_address(6000, cache), std::nullopt);
    // "No address" is a result like any other.
    store_primary_address(std::nullopt, 7000, cache);
    auto none = cached_primary_address(7001, cache);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, std::nullopt);
}

// A fake `ip` first in the program search path (test binaries read PELBUX_EXEC_PATH).
struct FakeIp {
    std::string dir;
    std::string old;
    explicit FakeIp(const std::string& body) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pelbux-ip-XXXXXX").string();
        // mkdtemp writes the final name into tmpl itself, so dir can be set only afterwards.
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        // The stream is a temporary and closes at the end of this statement, before the script can
        // be run. The script logs its arguments before the body starts, so failing calls are
        // recorded too.
        std::ofstream(dir + "/ip") << "#!/bin/sh\necho \"$*\" >> " << dir << "/calls\n" << body;
        ::chmod((dir + "/ip").c_str(), 0755);
        // The value is copied into a string before setenv, which may invalidate the pointer from
        // getenv.
        if (const char* o = std::getenv("PELBUX_EXEC_PATH")) old = o;
        ::setenv("PELBUX_EXEC_PATH", dir.c_str(), 1);
    }
    ~FakeIp() {
        if (old.empty()) ::unsetenv("PELBUX_EXEC_PATH");
        else ::setenv("PELBUX_EXEC_PATH", old.c_str(), 1);
        std::filesystem::remove_all(dir);
    }
    // Gives an empty string if the script was never run, as the log file does not exist then.
    std::string calls() const {
        std::ifstream in(dir + "/calls");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(DetectPrimaryAddress, RunsIpTwiceAndTakesTheUplinksAddress) {
    // The raw string leaves \n for the shell's printf to expand. Arguments that match neither
    // pattern exit with 1, so a changed command line fails the test.
    FakeIp ip(R"(case "$*" in
  "-4 route show default") printf 'default dev pelbux0 scope link\ndefault via 192.168.150.1 dev up0\n';;
  "-o -4 addr show dev up0") printf '7: up0    inet 192.168.150.2/24 brd 192.168.150.255 scope global up0\n';;
  *) exit 1;;
esac
)");
    EXPECT_EQ(detect_primary_address(), "192.168.150.2");
    EXPECT_EQ(ip.calls(), "-4 route show default\n-o -4 addr show dev up0\n");
}

TEST(DetectPrimaryAddress, AFailingCommandGivesNone) {
    {
        FakeIp ip("echo 'RTNETLINK answers: Operation not permitted' >&2; exit 2\n");
        EXPECT_EQ(detect_primary_address(), std::nullopt);
        // After the failed route query there must be no second call.
        EXPECT_EQ(ip.calls(), "-4 route show default\n");
    }
    {
        // Here the route query succeeds and the address query fails, as its first argument is -o
        // and not -4.
        FakeIp ip(R"(case "$1" in -4) echo 'default via 10.0.0.1 dev eth0';; *) exit 1;; esac
)");
        EXPECT_EQ(detect_primary_address(), std::nullopt);
    }
}

}  // namespace
}  // namespace pelbux::ping
