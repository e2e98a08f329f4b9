/*
 * Runs supervise_session on a thread of its own and hands the caller a handle that can stop it and
 * wait for its end. A stop rings the bell that the session state shares with the handle; the end
 * comes back through the shared mark, which the thread sets after supervise_session returns. The
 * usual order is request_stop, then finish with a time limit, since finish by itself asks for
 * nothing.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/desktop_tun/ladder/supervisor.hpp"

namespace pelbux::supervisor {
namespace {

// Shared by the thread and its handle, so either may outlive the other.
struct EndMark {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
};

class SessionSupervisor final : public session::SupervisorThread {
  public:
    explicit SessionSupervisor(SupervisorState state)
        : mark_(std::make_shared<EndMark>()), bell_(std::make_shared<StopBell>()) {
        state.stop_bell = bell_;
        thread_ = std::thread([s = std::move(state), mark = mark_]() mutable {
            supervise_session(std::move(s));
            {
                std::lock_guard lk(mark->mu);
                mark->ended = true;
            }
            mark->cv.notify_all();
        });
    }
    ~SessionSupervisor() override {
        std::lock_guard lk(thread_mu_);
        if (thread_.joinable()) thread_.detach();
    }

    void request_stop() override { bell_->ring(); }

    bool finish(int64_t wait_ms) override {
        bool ended = false;
        {
            std::unique_lock lk(mark_->mu);
            // The predicate covers a thread that ended before this wait began; a negative wait
            // becomes 0, a plain check of the mark.
            ended = mark_->cv.wait_for(lk, std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms),
                                       [this] { return mark_->ended; });
        }
        std::lock_guard lk(thread_mu_);
        // After a join or detach the thread is no longer joinable, so a repeated finish or the
        // destructor leaves it alone.
        if (thread_.joinable()) {
            // A supervisor still inside a long step (a probe round) ends on its own.
            if (ended) thread_.join();
            else thread_.detach();
        }
        return ended;
    }

  private:
    std::shared_ptr<EndMark> mark_;
    std::shared_ptr<StopBell> bell_;
    std::mutex thread_mu_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<session::SupervisorThread> start_supervisor(SupervisorState state) {
    return std::make_shared<SessionSupervisor>(std::move(state));
}

}  // namespace pelbux::supervisor
