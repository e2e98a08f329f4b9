// The GLib main loop as the program's main-thread executor.
#pragma once
#include <thread>

#include "shell/core/ports.hpp"

namespace pelbux::shell::gtk {

class GlibMainThread final : public MainThread {
public:
    // The calling thread becomes "the main thread": construct it on the thread that runs the loop.
    GlibMainThread() : owner_(std::this_thread::get_id()) {}
    // Always deferred to a later turn of the default main context, in the order of posting, also
    // when called on the main thread (so a caller never re-enters itself).
    void post(std::function<void()> fn) override;
    bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }

private:
    std::thread::id owner_;
};

}  // namespace pelbux::shell::gtk
