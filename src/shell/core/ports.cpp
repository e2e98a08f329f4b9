/*
 * Makes a blocking call out of post: the posted wrapper runs the function, then sets a flag that
 * the caller waits on.
 */
#include "shell/core/ports.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace pelbux::shell {

void MainThread::run_sync(const std::function<void()>& fn) {
    // Waiting here would block the very thread that must run the job.
    if (is_main_thread()) {
        fn();
        return;
    }
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    post([fn, done] {
        fn();
        std::lock_guard lk(done->mu);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock lk(done->mu);
    done->cv.wait(lk, [&] { return done->done; });
}

}  // namespace pelbux::shell
