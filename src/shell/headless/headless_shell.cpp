/*
 * Assembles an application from its AppSpec and ports that need no display, then runs it on the
 * calling thread's loop. build() has to succeed first, because it creates the handle and the
 * router that the rest relies on; run() then posts the application's setup and drains the loop
 * until quit() is called. Page calls go through the router, which reaches either the application's
 * own dispatcher or serve_shell_command(). Effects on events, windows, tray, exit and save dialog
 * share one OutputWriter.
 */
#include "shell/headless/headless_shell.hpp"

#include <set>

#include "pelbux/settings.hpp"
#include "shell/xdg/xdg_autostart.hpp"

namespace pelbux::headless {

// Members are initialised in the order of their declaration, so tray_ can read options_, out_ and
// main_ only while they are declared before it. It must use the members, since the parameters
// options and out have been moved from by then.
HeadlessShell::HeadlessShell(HeadlessOptions options, std::shared_ptr<OutputWriter> out)
    : options_(std::move(options)),
      out_(std::move(out)),
      main_(std::make_shared<LoopMainThread>()),
      tray_(std::make_shared<RecordingTray>(out_, main_, options_.no_tray)) {}

HeadlessShell::~HeadlessShell() {
    // handle_ is null when build() was never called or failed early. The shutdown is explicit
    // because handle() gives out shared ownership, so dropping this shell's reference need not
    // destroy the runtime.
    if (handle_) handle_->runtime().shutdown();
}

Result<void, std::string> HeadlessShell::build(shell::AppSpec spec) {
    // Both checks come before spec is moved into spec_, so a refused first build leaves handle_
    // null and run() then returns 1.
    if (!spec.context) return unexpected(std::string("no application context was given"));
    if (!spec.invoke) return unexpected(std::string("no command dispatcher was installed"));
    spec_ = std::move(spec);

    std::set<std::string> labels;
    for (const auto& w : spec_.context->windows) {
        // A window that is only described, with create off, gets no label here and so does not
        // exist for the window port.
        if (w.create) labels.insert(w.label);
    }
    auto paths = shell::Paths::from_environment();

    shell::AppPorts ports;
    ports.events = std::make_shared<RecordingEvents>(out_);
    ports.windows = std::make_shared<RecordingWindows>(out_, std::move(labels));
    ports.tray = tray_;
    ports.main_thread = main_;
    ports.exit = std::make_shared<RecordingExit>(out_, main_);
    ports.opener = std::make_shared<NullOpener>();
    ports.deep_links = std::make_shared<NullDeepLinks>();
    ports.autostart = options_.autostart;
    // A manager given in the options wins; the XDG one, which writes to the user's configuration
    // directory, is made only without it.
    if (!ports.autostart) {
        std::string exe = paths.exe_dir.empty() ? std::string("pelbux") : paths.exe_dir + "/pelbux";
        // The real XDG manager: it needs no display, and the entry names the product binary.
        ports.autostart = std::make_shared<shell::xdg::XdgAutostart>(
            paths.config_home, std::string(settings::kAppId), exe);
    }
    ports.save_dialog =
        std::make_shared<ScriptedSaveDialog>(out_, options_.save_dialog, options_.save_path);
    ports.secrets = std::make_shared<MemorySecretStore>();

    // paths and ports are moved away here, so whatever reads them, like the autostart manager
    // above, has to come earlier.
    handle_ =
        std::make_shared<shell::AppHandle>(std::move(ports), std::make_shared<shell::Runtime>(2),
                                           spec_.states, spec_.context, std::move(paths));
    auto* self = this;
    // The callbacks keep a bare pointer to this shell. That holds because the shell owns the
    // router, and its atomic member makes it neither copyable nor movable, so its address stays
    // the same.
    router_ = std::make_unique<shell::Router>(
        [self](shell::CommandCall& c) { return self->spec_.invoke(*self->handle_, c); },
        [self](shell::CommandCall& c, const std::string& label) {
            return self->serve_shell_command(c, label);
        });
    return {};
}

int HeadlessShell::run() {
    if (!handle_) return 1;
    // Posted instead of called directly, so that setup runs inside loop() as main-thread work like
    // everything after it.
    main_->post([this] {
        if (spec_.setup) spec_.setup(*handle_);
    });
    return main_->loop();
}

void HeadlessShell::call(shell::CommandCall call, const std::string& window_label) {
    // Needs a successful build(), since router_ is null before it.
    router_->route(std::move(call), window_label);
}

void HeadlessShell::second_instance(const std::vector<std::string>& argv, const std::string& cwd) {
    if (spec_.second_instance) spec_.second_instance(*handle_, argv, cwd);
}

void HeadlessShell::window_event(const std::string& window_label, shell::WindowEvent event) {
    if (!spec_.window_event) return;
    auto response = spec_.window_event(*handle_, window_label, event);
    // No real window would visibly stay open, so this line is how the driver learns that the
    // application refused to close. Other events, and a close that is allowed, write nothing here.
    if (event == shell::WindowEvent::CloseRequested && response.prevent_close) {
        nlohmann::ordered_json line = nlohmann::ordered_json::object();
        line["close_prevented"] = true;
        out_->line(line);
    }
}

// The few shell commands a page needs to run at all; the other allowed ones answer
// "unimplemented" through the router.
bool HeadlessShell::serve_shell_command(shell::CommandCall& call, const std::string& label) {
    const std::string& n = call.name;
    if (n == "plugin:event|listen") {
        // fetch_add returns the value before the addition, so the first listener gets 1, the next
        // 2, and no id is given twice even across threads.
        call.resolver.resolve(next_listener_.fetch_add(1));
        return true;
    }
    if (n == "plugin:event|unlisten") {
        // Listener ids are not recorded anywhere in this class, so there is nothing to remove and
        // the call just succeeds.
        call.resolver.resolve(nullptr);
        return true;
    }
    auto& windows = handle_->windows();
    Result<void, std::string> done;
    if (n == "plugin:window|show") {
        done = windows.show(label);
    } else if (n == "plugin:window|hide") {
        done = windows.hide(label);
    } else if (n == "plugin:window|minimize") {
        done = windows.minimize(label);
    } else if (n == "plugin:window|set_focus") {
        done = windows.focus(label);
    } else {
        // The call must still be unanswered when false is returned, which is why the resolver is
        // touched only after a name has matched.
        return false;
    }
    if (done) {
        call.resolver.resolve(nullptr);
    } else {
        call.resolver.reject(std::move(done).error());
    }
    return true;
}

}  // namespace pelbux::headless
