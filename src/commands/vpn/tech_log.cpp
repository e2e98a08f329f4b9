#include "commands/vpn/tech_log.hpp"

#include <mutex>

namespace pelbux {
namespace {

struct Hook {
    std::mutex mu;
    std::shared_ptr<const TechLogCallback> callback;
};

// Leaked on purpose: detached threads may log while the process exits.
Hook& hook() {
    static Hook* const h = new Hook;
    return *h;
}

}  // namespace

void set_tech_log_hook(std::shared_ptr<const TechLogCallback> callback) {
    std::shared_ptr<const TechLogCallback> old;
    {
        std::lock_guard lk(hook().mu);
        old = std::move(hook().callback);
        hook().callback = std::move(callback);
    }
    // `old` is released here, outside the lock.
}

void tech_log(const std::string& text) {
    std::shared_ptr<const TechLogCallback> cb;
    {
        std::lock_guard lk(hook().mu);
        cb = hook().callback;
    }
    if (cb && *cb) (*cb)(std::string(text));
}

}  // namespace pelbux
