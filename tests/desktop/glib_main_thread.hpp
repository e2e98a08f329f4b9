// The main-thread port over the GLib default main context, for the test programs (the program
// itself gets its own from the GTK shell).
#pragma once
#include <glib.h>

#include <functional>
#include <thread>

#include "shell/core/ports.hpp"

namespace pelbux::test {

class GlibMainThread final : public shell::MainThread {
public:
    GlibMainThread() : main_(std::this_thread::get_id()) {}
    void post(std::function<void()> fn) override {
        using F = std::function<void()>;
        GSource* s = g_idle_source_new();
        g_source_set_callback(
            s,
            [](gpointer p) -> gboolean {
                (*static_cast<F*>(p))();
                return G_SOURCE_REMOVE;
            },
            new F(std::move(fn)), [](gpointer p) { delete static_cast<F*>(p); });
        g_source_attach(s, nullptr);
        g_source_unref(s);
    }
    bool is_main_thread() const override { return std::this_thread::get_id() == main_; }

private:
    std::thread::id main_;
};

}  // namespace pelbux::test
