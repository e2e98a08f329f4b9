// The supervisor's pure helpers: the windowed count, the recency test, whole seconds, the
// address test of the liveness check against this machine's own addresses, and the rebuilding
// mark of the two rebuild wrappers.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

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

// A rebuild that throws (it allocates, builds JSON and touches files) still clears the mark the
// status commands read; the exception goes on to the tick, which logs it.
TEST(SupervisorHelpers, ARebuildThatThrowsClearsTheRebuildingMark) {
    struct NoRunner final : pelbux::session::CommandRunner {
        pelbux::Result<std::string, pelbux::session::CommandFailure> run(
            const pelbux::session::Command&) override {
            return std::string();
        }
    };
    struct ThrowingRebuild final : SystemPorts {
        NoRunner none;
        bool seen_marked = false;
        std::shared_ptr<std::atomic<bool>> mark;
        bool child_exited() override { return false; }
        bool address_bindable(const std::string&) override { return true; }
        pelbux::Result<Uplink, DesktopError> main_interface() override {
            return Uplink{"veth0", "10.200.0.2"};
        }
        pelbux::session::CommandRunner& runner() override { return none; }
        std::optional<NetdevCounters> tun_counters(const std::string&) override { return {}; }
        pelbux::Result<std::optional<Uplink>, DesktopError> rebuild(
            const std::optional<Uplink>&, const pelbux::config::RungSelection&) override {
            seen_marked = mark->load();
            throw std::runtime_error("no room for the configuration");
        }
        void restore_network(const pelbux::session::RouteState&, bool) override {}
        void cleanup_routes_for(const std::string&) override {}
        pelbux::ladder::PreflightResults preflight(
            const std::vector<pelbux::config::PreflightNode>&) override {
            return {};
        }
    };
    for (const bool profile_change : {false, true}) {
        SCOPED_TRACE(profile_change);
        auto system = std::make_shared<ThrowingRebuild>();
        SupervisorState s;
        s.rebuilding = system->mark = std::make_shared<std::atomic<bool>>(false);
        s.ports.clock = system_supervisor_clock();
        s.ports.system = system;
        s.ladder = {{0, 0}};
        if (profile_change) {
            EXPECT_THROW((void)rebuild_after_profile_change(s), std::runtime_error);
        } else {
            EXPECT_THROW((void)rebuild_guarded(s, Uplink{"veth0", "10.200.0.2"}, {}), std::runtime_error);
        }
        EXPECT_TRUE(system->seen_marked);
        EXPECT_FALSE(s.rebuilding->load());
        EXPECT_TRUE(s.last_rebuild_at.has_value());
    }
}

}  // namespace

// The session's thread between ticks: a stop request ends its one-second pause at once instead
// of letting it run out, so teardown finds the thread gone. A supervisor still asleep after
// 700 ms would have been woken by its own pause, not by the request.
TEST(SupervisorThread, AStopRequestEndsThePauseAtOnce) {
    SupervisorState state;
    state.ports.clock = system_supervisor_clock();
    auto keep_running = std::make_shared<std::atomic<bool>>(true);
    state.keep_running = keep_running;
    std::atomic<uint64_t> ticks_begun{0};
    state.tick_hook = [&ticks_begun](uint64_t, bool done) {
        if (!done) ++ticks_begun;
    };
    auto thread = start_supervisor(std::move(state));
    while (ticks_begun.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the first pause
    EXPECT_FALSE(thread->finish(0));
    keep_running->store(false);  // as teardown does, then the request
    thread->request_stop();
    EXPECT_TRUE(thread->finish(700));
}

// A bell rung before the wait ends it at once; one never rung lets the time pass.
TEST(SupervisorThread, StopBellWaits) {
    StopBell rung;
    rung.ring();
    EXPECT_TRUE(rung.wait_ms(60000));
    StopBell quiet;
    EXPECT_FALSE(quiet.wait_ms(20));
}
