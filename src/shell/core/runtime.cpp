#include "shell/core/runtime.hpp"

#include <chrono>
#include <typeinfo>

namespace pelbux::shell {

// Idle pool threads retire after this long; a burst of probes re-grows the pool at once.
constexpr auto kIdleRetire = std::chrono::seconds(20);

struct BlockingPool::Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    size_t threads = 0;
    size_t idle = 0;
    bool stopping = false;
};

BlockingPool::BlockingPool() : shared_(std::make_shared<Shared>()) {}

BlockingPool::~BlockingPool() {
    std::lock_guard lk(shared_->mu);
    shared_->stopping = true;
    shared_->cv.notify_all();
}

size_t BlockingPool::thread_count() const {
    std::lock_guard lk(shared_->mu);
    return shared_->threads;
}

void BlockingPool::submit(std::function<void()> job) {
    auto s = shared_;
    bool start_thread = false;
    {
        std::lock_guard lk(s->mu);
        s->jobs.push_back(std::move(job));
        // Grow when every thread is busy: more queued jobs than idle threads to take them.
        if (s->idle < s->jobs.size()) {
            ++s->threads;
            start_thread = true;
        }
        s->cv.notify_one();
    }
    if (!start_thread) return;
    // Detached: each thread keeps the shared state alive for as long as it runs.
    std::thread([s] {
        std::unique_lock lk(s->mu);
        for (;;) {
            if (s->jobs.empty()) {
                if (s->stopping) break;
                ++s->idle;
                bool woke = s->cv.wait_for(lk, kIdleRetire,
                                           [&] { return !s->jobs.empty() || s->stopping; });
                --s->idle;
                if (!woke) break;
                continue;
            }
            auto job = std::move(s->jobs.front());
            s->jobs.pop_front();
            lk.unlock();
            try {
                job();
            } catch (...) {
                // Jobs report their own failures; nothing may escape a pool thread.
            }
            lk.lock();
        }
        --s->threads;
    }).detach();
}

Runtime::Runtime(unsigned workers) : guard_(asio::make_work_guard(io_)) {
    if (workers == 0) workers = 1;
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this] {
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                    // A handler threw: keep the worker alive.
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) {
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();
            } else {
                t.join();
            }
        }
    }
    workers_.clear();
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {});
}

void Runtime::spawn_blocking(std::function<void()> job) { pool_.submit(std::move(job)); }

std::string describe_exception(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return std::string("задача завершилась исключением: ") + ex.what();
    } catch (...) {
        return "задача завершилась неизвестным исключением";
    }
    return "задача отменена";
}

}  // namespace pelbux::shell
