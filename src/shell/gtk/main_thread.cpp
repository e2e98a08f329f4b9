#include "shell/gtk/main_thread.hpp"

#include <glib.h>

namespace pelbux::shell::gtk {

void GlibMainThread::post(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    // An idle source of default priority: sources of equal priority run in the order they were
    // attached, which keeps events in the order the program sent them.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            try {
                (*f)();
            } catch (...) {
                // A job must not unwind into the C main loop.
            }
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

}  // namespace pelbux::shell::gtk
