#include "commands/desktop_tun/session/engine_order.hpp"

#include <condition_variable>

#include "commands/desktop_tun/session/port_nat.hpp"

namespace pelbux::session {
namespace {

// Leaked on purpose: reached from detached threads and from the exit path.
struct CleanupGate {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
};
CleanupGate& gate() {
    static auto* g = new CleanupGate();
    return *g;
}

}  // namespace

std::recursive_mutex& engine_transition_lock() {
    static auto* mu = new std::recursive_mutex();
    return *mu;
}

void startup_cleanup_scheduled() {
    std::lock_guard lk(gate().mu);
    gate().pending += 1;
}

void skip_startup_cleanup() {
    {
        std::lock_guard lk(gate().mu);
        if (gate().pending > 0) gate().pending -= 1;
    }
    gate().cv.notify_all();
}

void run_startup_cleanup(CommandRunner& runner, const DnsFiles& files) {
    struct Release {
        ~Release() { skip_startup_cleanup(); }
    } release;
    std::lock_guard transition(engine_transition_lock());
    cleanup_tun_leftovers(runner, files);
    // Kept apart from the device's leftovers, which a rebuild also clears mid-session.
    remove_port_nat(runner);
}

void await_startup_cleanup() {
    std::unique_lock lk(gate().mu);
    gate().cv.wait(lk, [] { return gate().pending == 0; });
}

}  // namespace pelbux::session
