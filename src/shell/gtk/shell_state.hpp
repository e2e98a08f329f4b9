// The shell's internal state, shared by its parts. Touched on the main thread only, apart from
// the fields marked otherwise.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/app.hpp"
#include "shell/core/paths.hpp"
#include "shell/core/asset_server.hpp"
#include "shell/core/router.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/main_thread.hpp"

namespace pelbux::shell::gtk {

struct ButtonPress {
    bool valid = false;
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
};

struct GtkShell::State {
    AppSpec spec;
    std::shared_ptr<AppHandle> handle;
    std::shared_ptr<GlibMainThread> main_thread;
    std::unique_ptr<Router> router;
    std::unique_ptr<AssetServer> assets;
    WindowConfig window_config;
    std::string scheme;          // the page's custom scheme
    std::string bridge_key;      // per-run key every page message must carry
    GtkWidget* window = nullptr;  // the window "main"; null once destroyed
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    GMainLoop* loop = nullptr;
    ButtonPress last_press;
    gulong monitors_changed = 0;  // the screen's handler that fits the window again
    std::map<int64_t, std::string> listeners;  // page listener id -> event name
    int64_t next_listener = 1;
    bool exiting = false;  // the exit path has begun: hooks are no longer called
    int exit_code = 0;
    bool first_paint_reported = false;
    bool console_to_stdout = false;
#if PELBUX_TEST_BUILD
    bool automation = false;
#endif

    void request_exit(int code);
    // Sends an event to the page's listeners (main thread).
    void deliver_event(const std::string& event, const json& payload);
    void close_window();
};

// Parts of the shell, each in its own file.
GtkWidget* create_main_window(GtkShell::State& st);
Result<WebKitWebView*, std::string> create_web_view(GtkShell::State& st,
                                                    const std::string& data_dir,
                                                    const std::string& cache_dir);
// The directory of the program's web-process extension: `webext` in the resource directory,
// else beside the program, when it exists and nobody but root or this user can change it.
std::optional<std::string> web_extension_dir(const Paths& paths);
void install_page_bridge(GtkShell::State& st, WebKitUserContentManager* ucm);
// Answers a "plugin:…" call; false when the shell has no handler for that name.
bool dispatch_plugin_command(GtkShell::State& st, CommandCall& call);
std::shared_ptr<WindowPort> make_window_port(std::shared_ptr<GtkShell::State> st);
std::shared_ptr<EventPort> make_event_port(std::shared_ptr<GtkShell::State> st);
std::shared_ptr<ExitPort> make_exit_port(std::shared_ptr<GtkShell::State> st);

}  // namespace pelbux::shell::gtk
