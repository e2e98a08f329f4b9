// The supervisor's pure helpers: the windowed count, the recency test, whole seconds, and the
// address test of the liveness check against this machine's own addresses.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "commands/desktop_tun/ladder/supervisor.hpp"

namespace {

using namespace pelbux::supervisor;

TEST(SupervisorHelpers, WindowedCountForgetsAfterTwoQuietMinutes) {
    WindowedCount w;
    EXPECT_EQ(windowed_count(w, 0, 0), 0u);
    EXPECT_FALSE(w.at);
    EXPECT_EQ(windowed_count(w, 2, 1000), 2u);
    EXPECT_EQ(windowed_count(w, 1, 120999), 3u);  // 119.999 s after the last addition
    EXPECT_EQ(w.at, 120999);
    EXPECT_EQ(windowed_count(w, 0, 240999), 0u);  // 120 whole seconds
    EXPECT_FALSE(w.at);
    w = {UINT64_MAX - 1, 0};
    EXPECT_EQ(windowed_count(w, 5, 10), UINT64_MAX);
}

TEST(SupervisorHelpers, RecencyAndWholeSeconds) {
    EXPECT_EQ(returned_recently(std::nullopt, 0), 2);
    EXPECT_EQ(returned_recently(Instant{0}, 899999), 1);
    EXPECT_EQ(returned_recently(Instant{0}, 900000), 0);
    EXPECT_EQ(returned_recently(Instant{5000}, 0), 1);  // the future is recent
    EXPECT_EQ(whole_seconds_since(0, 29999), 29);
    EXPECT_EQ(whole_seconds_since(1000, 0), 0);
    EXPECT_EQ(whole_seconds_since(-20000, 0), 20);
}

TEST(SupervisorHelpers, LocalAddressTest) {
    for (const char* bad : {"127.0.0.1", "127.5.5.5", "0.0.0.0", "not an address", "10.0.0", ""})
        EXPECT_FALSE(address_passes_rules(bad)) << bad;
    EXPECT_TRUE(address_passes_rules("192.0.2.77"));
    // An address of another host is not available here.
    EXPECT_FALSE(os_address_bindable("192.0.2.77"));
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    std::string own;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
        if (address_passes_rules(buf)) own = buf;
    }
    freeifaddrs(list);
    if (own.empty()) GTEST_SKIP() << "no address besides loopback";
    EXPECT_TRUE(os_address_bindable(own)) << own;
}

}  // namespace
