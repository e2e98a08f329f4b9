/*
 * Runs the shell's ports without a desktop: window, tooltip, event, dialog and exit calls become
 * lines on an output, while the token stays in memory. A queue drained by loop() plays the main
 * thread; other threads post tasks to it, and creating the tray icon goes through it too. An exit
 * writes its line and then ends that loop.
 */
#include "shell/headless/headless_ports.hpp"

#include "common/json_read.hpp"
#include "shell/headless/protocol_lines.hpp"

namespace pelbux::headless {

using ojson = nlohmann::ordered_json;

// Tasks posted before loop() starts wait in the queue; those still queued once quit() has been
// called are not run.
void LoopMainThread::post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_one();
}

bool LoopMainThread::is_main_thread() const {
    std::lock_guard lk(mu_);
    return main_id_ == std::this_thread::get_id();
}

int LoopMainThread::loop() {
    std::unique_lock lk(mu_);
    // Whichever thread calls loop() becomes the main thread for is_main_thread().
    main_id_ = std::this_thread::get_id();
    for (;;) {
        cv_.wait(lk, [&] { return quit_code_ || !queue_.empty(); });
        // Quit is checked before the queue: with three tasks waiting and a code set, loop()
        // returns the code and leaves all three.
        if (quit_code_) return *quit_code_;
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        // The task runs unlocked because it may itself call post(), quit() or is_main_thread(),
        // which take the same mutex and would deadlock.
        lk.unlock();
        fn();
        lk.lock();
    }
}

void LoopMainThread::quit(int code) {
    std::lock_guard lk(mu_);
    // The first code wins: quit(0) followed by quit(3) still makes loop() return 0.
    if (!quit_code_) quit_code_ = code;
    cv_.notify_all();
}

void RecordingEvents::emit(const std::string& event, const shell::json& payload) {
    out_->text_line(event_line(event, payload));
}

// The target label is dropped, so the output cannot tell a targeted event from a broadcast one.
void RecordingEvents::emit_to(const std::string&, const std::string& event,
                              const shell::json& payload) {
    emit(event, payload);
}

bool RecordingWindows::exists(const std::string& label) {
    return labels_.count(label) != 0;
}

// Writes for example {"window":"show"}, without the label. An unknown label gives an error and no
// line.
Result<void, std::string> RecordingWindows::op(const std::string& label, const char* what) {
    if (!exists(label)) return unexpected("window " + label + " does not exist");
    ojson line = ojson::object();
    line["window"] = what;
    out_->line(line);
    return {};
}

Result<void, std::string> RecordingWindows::show(const std::string& l) {
    return op(l, "show");
}
Result<void, std::string> RecordingWindows::focus(const std::string& l) {
    return op(l, "focus");
}
Result<void, std::string> RecordingWindows::hide(const std::string& l) {
    return op(l, "hide");
}
Result<void, std::string> RecordingWindows::minimize(const std::string& l) {
    return op(l, "minimize");
}

Result<void, std::string> RecordingTray::create(shell::TrayIconSpec spec) {
    Result<void, std::string> result;
    if (disabled_) {
        result = unexpected(std::string("the tray is switched off"));
    } else {
        // The mutex is taken inside the task, not around the wait, so the main thread can still
        // use the tray while create() is waiting for it.
        main_->run_sync([&] {
            std::lock_guard lk(mu_);
            icon_ = std::move(spec);
        });
    }
    std::lock_guard lk(mu_);
    // Set after a refusal as well, so wait_settled() need not run into its timeout when the tray
    // is switched off.
    settled_ = true;
    cv_.notify_all();
    return result;
}

bool RecordingTray::exists(const std::string& id) {
    std::lock_guard lk(mu_);
    return icon_ && icon_->id == id;
}

Result<void, std::string> RecordingTray::set_tooltip(const std::string& id,
                                                     const std::string& text) {
    if (!exists(id)) return unexpected("no tray icon " + id);
    ojson line = ojson::object();
    line["tray_tooltip"] = text;
    out_->line(line);
    return {};
}

void RecordingTray::choose_menu_item(const std::string& item_id) {
    // The handler is copied under the lock and called after it is released, on the caller's
    // thread, so it may call back into the tray, say set_tooltip(), without deadlock.
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lk(mu_);
        if (icon_) handler = icon_->on_menu;
    }
    if (handler) handler(item_id);
}

void RecordingTray::click(const shell::TrayClick& click) {
    std::function<void(const shell::TrayClick&)> handler;
    {
        std::lock_guard lk(mu_);
        if (icon_) handler = icon_->on_click;
    }
    if (handler) handler(click);
}

void RecordingTray::wait_settled(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // A create() that has already finished ends the wait at once. A timeout is not reported;
    // callers learn whether there is an icon from exists().
    cv_.wait_for(lk, timeout, [&] { return settled_; });
}

void RecordingExit::exit(int code) {
    ojson line = ojson::object();
    line["exit"] = code;
    // Written before quit(), so the line is handed over before loop() can return.
    out_->line(line);
    main_->quit(code);
}

shell::SaveDialogOutcome ScriptedSaveDialog::save_file(const shell::SaveDialogRequest& request) {
    ojson filters = ojson::array();
    // Each filter becomes a pair: name "Images" with extensions png and jpg gives
    // ["Images",["png","jpg"]].
    for (const auto& [name, exts] : request.filters) filters.push_back(ojson::array({name, exts}));
    ojson dialog = ojson::object();
    dialog["default_name"] = request.default_name;
    dialog["filters"] = std::move(filters);
    dialog["start_dir"] = request.start_dir;
    ojson line = ojson::object();
    line["save_dialog"] = std::move(dialog);
    // The request is recorded before the mode is looked at, so a cancelled or unavailable dialog
    // leaves its line too.
    out_->line(line);

    shell::SaveDialogOutcome outcome;
    switch (mode_) {
        case Mode::Cancel:
            outcome.kind = shell::SaveDialogOutcome::Kind::Cancelled;
            break;
        case Mode::Path:
            outcome.kind = shell::SaveDialogOutcome::Kind::Chosen;
            outcome.path = path_;
            break;
        case Mode::Unavailable:
            outcome.kind = shell::SaveDialogOutcome::Kind::Unavailable;
            outcome.reason = "no desktop portal and no zenity";
            break;
    }
    return outcome;
}

// No stored token is a success holding an empty optional, not an error; a stored empty string
// remains distinct from that.
Result<std::optional<std::string>, std::string> MemorySecretStore::get_token() {
    std::lock_guard lk(mu_);
    return token_;
}

Result<void, std::string> MemorySecretStore::set_token(const std::string& token) {
    std::lock_guard lk(mu_);
    token_ = token;
    return {};
}

Result<void, std::string> MemorySecretStore::clear_token() {
    std::lock_guard lk(mu_);
    token_.reset();
    return {};
}

}  // namespace pelbux::headless
