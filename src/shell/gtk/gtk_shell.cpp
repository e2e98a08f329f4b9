/*
 * Builds the application around one shared State and runs it on the default GLib main loop.
 * build() checks what it was given, fills the state, ties the ports and the router to it, then
 * makes the web view, puts it in the window and loads the page. run() blocks until request_exit()
 * quits the loop, then takes the widgets down and returns the exit code; without a handle from
 * build() it returns 1 at once. A second start reaches the same state as a job posted to the main
 * thread.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <openssl/rand.h>

#include <cstdio>

#include "common/files.hpp"
#include "pelbux/settings.hpp"
#include "shell/core/startup_trace.hpp"
#include "shell/gtk/opener.hpp"
#include "shell/gtk/parent_window_id.hpp"
#include "shell/gtk/shell_state.hpp"
#include "shell/gtk/standin_ports.hpp"

namespace pelbux::shell::gtk {
namespace {

// Gives 48 hex digits for 24 random bytes: 0xa7 adds kHex[10] and kHex[7], "a7". When the random
// source fails the process ends, since the page bridge must not run with a predictable key.
std::string random_key() {
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) std::abort();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

template <class T, class Fallback>
std::shared_ptr<T> or_default(std::shared_ptr<T> given) {
    // The fallback is constructed only for a null port, so a port handed in by the owner is passed
    // on untouched.
    if (given) return given;
    return std::make_shared<Fallback>();
}

}  // namespace

void GtkShell::State::request_exit(int code) {
    // The first request wins: a later one changes neither the code nor the loop. Before run() has
    // made the loop there is nothing to quit; the flag alone then makes run() skip it.
    if (exiting) return;
    exiting = true;
    exit_code = code;
    if (loop) g_main_loop_quit(loop);
}

void GtkShell::State::close_window() {
    if (!window) return;
    // This asks as the close button would, so on_delete still runs and its hook may keep the
    // window.
    gtk_window_close(GTK_WINDOW(window));
}

GtkShell::GtkShell(GtkShellOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
    // Read from options_, because the parameter has been moved from. The reference is given back
    // in the destructor.
    if (options_.application) g_object_ref(options_.application);
}

GtkShell::~GtkShell() {
    if (options_.application) g_object_unref(options_.application);
}

std::shared_ptr<AppHandle> GtkShell::handle() { return state_->handle; }

Result<void, std::string> GtkShell::build(AppSpec spec) {
    auto& st = *state_;
    // The handle doubles as the mark of a build. A build that fails before making it can be tried
    // again; one that fails later cannot.
    if (st.handle) return unexpected(std::string("the application is already built"));
    if (!spec.context) return unexpected(std::string("no application context"));
    if (!gtk_init_check(nullptr, nullptr)) return unexpected(std::string("cannot open the display"));
    startup_mark("gtk started");

    st.spec = std::move(spec);
    const AppContext& ctx = *st.spec.context;
    if (ctx.windows.empty()) return unexpected(std::string("the context has no window"));
    st.window_config = ctx.windows.front();
    st.scheme = std::string(settings::kUriScheme);
    // A new key for each build. It must be set before install_page_bridge() writes it into the
    // start-up script, since on_message() compares every call with it.
    st.bridge_key = random_key();
    st.console_to_stdout = options_.console_to_stdout;
#if PELBUX_TEST_BUILD
    st.automation = options_.automation;
#endif
    st.assets = std::make_unique<AssetServer>(ctx.assets, ctx.content_security_policy);
    // Takes the calling thread as the main thread, and must exist before the ports and the page
    // bridge that post through it.
    st.main_thread = std::make_shared<GlibMainThread>();

    AppPorts ports = options_.ports;
    ports.main_thread = st.main_thread;
    ports.events = make_event_port(state_);
    ports.windows = make_window_port(state_);
    ports.exit = make_exit_port(state_);
    ports.opener = or_default<OpenerPort, GioOpener>(ports.opener);
    ports.tray = or_default<TrayPort, NoTray>(ports.tray);
    ports.deep_links = or_default<DeepLinkPort, NoLinkScheme>(ports.deep_links);
    ports.autostart = or_default<AutostartPort, NoAutostart>(ports.autostart);
    ports.save_dialog = or_default<SaveDialogPort, NoSaveDialog>(ports.save_dialog);
    ports.secrets = or_default<SecretStorePort, NoSecretStore>(ports.secrets);
    Paths paths = Paths::from_environment();
    st.handle = std::make_shared<AppHandle>(std::move(ports), std::make_shared<Runtime>(),
                                            st.spec.states, st.spec.context, paths);

    // The router belongs to the state, so its callbacks hold a plain pointer; a shared one would
    // make the state keep itself alive. Without an invoke hook the first callback answers false.
    State* raw = &st;
    st.router = std::make_unique<Router>(
        [raw](CommandCall& call) { return raw->spec.invoke && raw->spec.invoke(*raw->handle, call); },
        [raw](CommandCall& call, const std::string&) { return dispatch_plugin_command(*raw, call); });

    // The option wins; otherwise "/webview" is added to the application's data directory. When
    // both are empty the empty path is passed on.
    std::string data_dir = options_.website_data_dir;
    if (data_dir.empty() && !paths.app_data_dir().empty()) data_dir = paths.app_data_dir() + "/webview";
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + std::string(settings::kAppId) +
                            "/webview";
    // The view comes before the window, because create_main_window() sizes st.view, adds it to the
    // window and connects signals to it.
    auto view = create_web_view(st, data_dir, cache_dir);
    if (!view) return unexpected(view.error());
    st.view = *view;
    startup_mark("web view made");
    st.window = create_main_window(st);

    std::string url = st.scheme + "://localhost/" + st.window_config.url;
    webkit_web_view_load_uri(st.view, url.c_str());
    if (st.window_config.visible) gtk_widget_show_all(st.window);
    startup_mark("window shown");
    // Asked only after the window has been shown; an empty identifier means the callback is not
    // called.
    if (options_.on_parent_window) {
        std::string id = portal_parent_window_id(st.window);
        if (!id.empty()) options_.on_parent_window(id);
    }

    // Last, so the hook finds the handle, view and window in place. The loop is not running yet:
    // jobs the hook posts wait for run().
    if (st.spec.setup) st.spec.setup(*st.handle);
    startup_mark("set-up hook returned");
    return {};
}

int GtkShell::run() {
    auto& st = *state_;
    if (!st.handle) return 1;
    // An exit requested during build(), by the set-up hook for instance, skips the loop but not
    // the clean-up below.
    if (!st.exiting) {
        st.loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(st.loop);
        g_main_loop_unref(st.loop);
        st.loop = nullptr;
    }
    // Closing the view lets the web and network processes finish their writes (local
    // storage) before this process ends.
    if (st.window) {
        // The pointers are cleared first, so close_window() and deliver_event() do nothing while
        // the widgets go. With exiting set, on_destroy() returns before it would call the window
        // hook.
        GtkWidget* w = st.window;
        st.window = nullptr;
        st.view = nullptr;
        gtk_widget_destroy(w);
    }
    if (st.context) {
        g_object_unref(st.context);
        st.context = nullptr;
    }
    // Lets clean-up queued by the destruction run, without blocking. The limit of 50 turns keeps a
    // source that is always ready from holding up the exit.
    for (int i = 0; i < 50 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    std::fflush(nullptr);
    return st.exit_code;
}

void GtkShell::deliver_second_instance(std::vector<std::string> argv, std::string cwd) {
    auto st = state_;
    if (!st->main_thread) return;
    // The job shares ownership of the state, so it may run after the shell object is gone. Its
    // conditions are tested inside the job because they can change between posting and running.
    st->main_thread->post([st, argv = std::move(argv), cwd = std::move(cwd)] {
        if (st->exiting || !st->spec.second_instance || !st->handle) return;
        st->spec.second_instance(*st->handle, argv, cwd);
    });
}

}  // namespace pelbux::shell::gtk
