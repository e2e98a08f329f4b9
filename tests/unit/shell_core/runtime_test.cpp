#include "shell/core/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

using namespace pelbux::shell;

TEST(Runtime, BlockingJobsYieldValuesAndDescribeEscapedExceptions) {
    Runtime rt(2);
    std::promise<std::pair<int, std::string>> done;
    // The coroutine lambda must outlive its frame: its captures live in the lambda object, not
    // in the frame, so it cannot be a temporary.
    auto body = [&]() -> asio::awaitable<void> {
        auto v = co_await rt.blocking([] { return 42; });
        auto bad = co_await rt.blocking([]() -> int { throw std::runtime_error("boom"); });
        done.set_value({v.value(), bad ? std::string() : bad.error()});
    };
    rt.spawn(body());
    auto [value, error] = done.get_future().get();
    EXPECT_EQ(value, 42);
    EXPECT_NE(error.find("boom"), std::string::npos);
}

TEST(Runtime, PoolGrowsSoWaitingJobsDoNotStarveOthers) {
    // Thirty jobs that each wait for all others to have started: a fixed small pool would
    // deadlock here.
    Runtime rt(2);
    constexpr int kJobs = 30;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::promise<void> all_done;
    std::atomic<int> finished{0};
    for (int i = 0; i < kJobs; ++i) {
        rt.spawn_blocking([&] {
            std::unique_lock lk(mu);
            ++started;
            cv.notify_all();
            bool ok = cv.wait_for(lk, std::chrono::seconds(10), [&] { return started == kJobs; });
            EXPECT_TRUE(ok);
            lk.unlock();
            if (++finished == kJobs) all_done.set_value();
        });
    }
    EXPECT_EQ(all_done.get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
}
