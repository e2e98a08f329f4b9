// The window "main" as the program sees it: show, focus, hide, minimise from any thread.
#include "shell/gtk/shell_state.hpp"

namespace pelbux::shell::gtk {
namespace {

// Every operation goes through on_main, so the window pointer and its label are read only there,
// on the main thread, whichever thread calls.
class GtkWindows final : public WindowPort {
public:
    explicit GtkWindows(std::shared_ptr<GtkShell::State> st) : st_(std::move(st)) {}

    bool exists(const std::string& label) override {
        // Stays false both for a foreign label and for the right label while no window has been
        // made.
        bool found = false;
        on_main([&](GtkShell::State& st) { found = label == st.window_config.label && st.window; });
        return found;
    }
    Result<void, std::string> show(const std::string& label) override {
        return with_window(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
    }
    Result<void, std::string> focus(const std::string& label) override {
        return with_window(label, [](GtkWindow* w) {
            gtk_window_deiconify(w);
            gtk_window_present(w);
        });
    }
    Result<void, std::string> hide(const std::string& label) override {
        return with_window(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
    }
    Result<void, std::string> minimize(const std::string& label) override {
        return with_window(label, [](GtkWindow* w) { gtk_window_iconify(w); });
    }

private:
    template <class F>
    void on_main(F f) {
        // This copy keeps the state alive until the task has run, even if the port is released
        // meanwhile.
        auto st = st_;
        st->main_thread->run_sync([&] { f(*st); });
    }
    template <class F>
    Result<void, std::string> with_window(const std::string& label, F f) {
        // A return inside the lambda leaves only the lambda, so this flag carries the outcome out.
        // If the configured label is "main", a call for "about" returns before f, done stays false
        // and the caller gets the error text.
        bool done = false;
        on_main([&](GtkShell::State& st) {
            if (label != st.window_config.label || !st.window) return;
            f(GTK_WINDOW(st.window));
            done = true;
        });
        if (!done) return unexpected("window \"" + label + "\" not found");
        return {};
    }
    std::shared_ptr<GtkShell::State> st_;
};

class ShellExit final : public ExitPort {
public:
    explicit ShellExit(std::shared_ptr<GtkShell::State> st) : st_(std::move(st)) {}
    void exit(int code) override {
        if (st_->main_thread->is_main_thread()) {
            st_->request_exit(code);
        } else {
            // The posted task may run after this object is gone, so it owns the state through its
            // own shared_ptr and never touches this. The caller does not wait for the exit
            // request.
            auto st = st_;
            st->main_thread->post([st, code] { st->request_exit(code); });
        }
    }

private:
    std::shared_ptr<GtkShell::State> st_;
};

}  // namespace

std::shared_ptr<WindowPort> make_window_port(std::shared_ptr<GtkShell::State> st) {
    return std::make_shared<GtkWindows>(std::move(st));
}

std::shared_ptr<ExitPort> make_exit_port(std::shared_ptr<GtkShell::State> st) {
    return std::make_shared<ShellExit>(std::move(st));
}

}  // namespace pelbux::shell::gtk
