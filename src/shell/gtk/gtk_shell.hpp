// The web-view shell on GTK 3, WebKitGTK 4.1 and GIO: one window "main" holding one web view
// that serves the compiled-in page from a custom scheme, the page bridge, and the ports.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/core/app.hpp"

// GLib's own declaration, repeated so that users of this header need no GLib headers.
typedef struct _GApplication GApplication;

namespace pelbux::shell::gtk {

struct GtkShellOptions {
    // Desktop integration handed in by its owner; a port left empty gets a stand-in (no tray,
    // save dialog unavailable, no secret store, …). events, windows, main_thread and exit are
    // always the shell's own; opener defaults to GIO.
    AppPorts ports;
    // A registered GApplication (single instance) that must stay alive and registered while the
    // loop runs; the shell keeps a reference until run() returns.
    GApplication* application = nullptr;
    // Where the web view keeps its data (local storage); empty: "<data home>/<app id>/webview".
    std::string website_data_dir;
    // Told the main window's identifier for the desktop portal ("x11:<hex id>") once the window
    // is shown on X11, so dialogs can be parented to it; not called elsewhere.
    std::function<void(const std::string&)> on_parent_window;
    // Write the page's console messages to standard output (tests).
    bool console_to_stdout = false;
#if PELBUX_TEST_BUILD
    // Let WebKit's WebDriver (started with WEBKIT_INSPECTOR_SERVER) drive the window's view.
    bool automation = false;
#endif
};

class GtkShell final : public ShellBackend {
public:
    explicit GtkShell(GtkShellOptions options = {});
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Initialises GTK (a display is needed), creates the ports, the window and the web view,
    // loads the page and runs the set-up hook. Must be called on the thread that calls run().
    Result<void, std::string> build(AppSpec spec) override;
    int run() override;
    std::shared_ptr<AppHandle> handle() override;

    // A second start of the program handed over by the single-instance owner: runs the
    // second-instance hook on the main thread (callable from any thread).
    void deliver_second_instance(std::vector<std::string> argv, std::string cwd);

    struct State;

private:
    GtkShellOptions options_;
    std::shared_ptr<State> state_;
};

}  // namespace pelbux::shell::gtk
