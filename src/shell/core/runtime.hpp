// The asynchronous run-time: a few asio workers run the asynchronous commands as coroutines, and
// an elastic blocking pool runs every blocking step. The pool grows whenever no thread is idle
// (the page fires one latency probe per server and the log export waits on a dialog, so a fixed
// small pool would starve) and idle threads retire after a while.
#pragma once
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio.hpp>

#include "common/result.hpp"

namespace pelbux::shell {

// The value of a blocking job, or the run-time's description of why it ended abnormally.
template <class T>
using JobResult = Result<T, std::string>;

class BlockingPool {
public:
    BlockingPool();
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(std::function<void()> job);
    size_t thread_count() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

class Runtime {
public:
    explicit Runtime(unsigned workers = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    BlockingPool& pool() { return pool_; }

    // Starts a task on the workers; nothing waits for it. An exception escaping the task is
    // swallowed (its resolver, if any, then fails the call).
    void spawn(asio::awaitable<void> task);

    // Fire-and-forget job on the blocking pool (start-up jobs).
    void spawn_blocking(std::function<void()> job);

    // Runs f on the blocking pool and resumes the awaiting coroutine on its executor with the
    // result. An escaped exception becomes the error description.
    template <class F, class R = std::invoke_result_t<F&>>
    asio::awaitable<JobResult<R>> blocking(F f);

    // Stops the workers (tests). The process itself never calls this: exit ends the workers.
    void shutdown();

private:
    template <class F, class R>
    static JobResult<R> run_catching(F& f);

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
    BlockingPool pool_;
};

std::string describe_exception(std::exception_ptr e);

template <class F, class R>
JobResult<R> Runtime::run_catching(F& f) {
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (...) {
        return unexpected(describe_exception(std::current_exception()));
    }
}

template <class F, class R>
asio::awaitable<JobResult<R>> Runtime::blocking(F f) {
    auto initiate = [this, f = std::move(f)](auto handler) mutable {
        // The handler is move-only; the pool takes copyable jobs, so share it.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto fn = std::make_shared<F>(std::move(f));
        pool_.submit([h, fn] {
            auto result = std::make_shared<JobResult<R>>(run_catching<F, R>(*fn));
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h, result]() mutable { std::move(*h)(std::move(*result)); });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(JobResult<R>)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace pelbux::shell
