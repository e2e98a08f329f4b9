// The recording ports: every effect the program has on the desktop becomes one output line.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "shell/core/ports.hpp"
#include "shell/headless/output.hpp"

namespace pelbux::headless {

// The main thread is whichever thread runs loop(); it drains a queue of posted functions.
class LoopMainThread final : public shell::MainThread {
  public:
    // HeadlessShell::run() posts the application's setup before it enters loop(), so a function
    // has to be able to wait in the queue while no loop is running yet.
    void post(std::function<void()> fn) override;
    // Lets a caller find out whether it is already on the loop's thread, where the entrances of
    // HeadlessShell must be called.
    bool is_main_thread() const override;
    // Runs posted functions until quit; returns the code given to quit.
    int loop();
    // HeadlessShell::run() ends by returning what loop() returns, so the code given here is also
    // the result of the whole run.
    void quit(int code);

  private:
    // Mutable so that a const method such as is_main_thread() can lock it.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    // An optional, not a plain int, so that quitting with code 0 can be told from not having been
    // asked to quit.
    std::optional<int> quit_code_;
    // A default-made id equals that of no running thread, so until a real one is stored here a
    // comparison with it fails on whichever thread asks.
    std::thread::id main_id_;
};

class RecordingEvents final : public shell::EventPort {
  public:
    explicit RecordingEvents(std::shared_ptr<OutputWriter> out) : out_(std::move(out)) {}
    void emit(const std::string& event, const shell::json& payload) override;
    void emit_to(const std::string& window_label, const std::string& event,
                 const shell::json& payload) override;

  private:
    // The shell hands the same writer to its windows, tray, exit and save dialog, so events and
    // those effects end up in one sequence of lines.
    std::shared_ptr<OutputWriter> out_;
};

// There are no real windows behind this port: a window exists here as a label in a set given at
// construction. HeadlessShell::build() fills that set with the labels of the windows whose create
// flag is on.
class RecordingWindows final : public shell::WindowPort {
  public:
    RecordingWindows(std::shared_ptr<OutputWriter> out, std::set<std::string> labels)
        : out_(std::move(out)), labels_(std::move(labels)) {}
    bool exists(const std::string& label) override;
    Result<void, std::string> show(const std::string& label) override;
    Result<void, std::string> focus(const std::string& label) override;
    Result<void, std::string> hide(const std::string& label) override;
    Result<void, std::string> minimize(const std::string& label) override;

  private:
    Result<void, std::string> op(const std::string& label, const char* what);
    std::shared_ptr<OutputWriter> out_;
    std::set<std::string> labels_;
};

class RecordingTray final : public shell::TrayPort {
  public:
    RecordingTray(std::shared_ptr<OutputWriter> out, std::shared_ptr<shell::MainThread> main,
                  bool disabled)
        : out_(std::move(out)), main_(std::move(main)), disabled_(disabled) {}
    Result<void, std::string> create(shell::TrayIconSpec spec) override;
    bool exists(const std::string& id) override;
    Result<void, std::string> set_tooltip(const std::string& id, const std::string& text) override;

    // Main thread: the user's choices on the icon.
    void choose_menu_item(const std::string& item_id);
    void click(const shell::TrayClick& click);
    // Waits until start-up has tried to create an icon (or the time is up).
    void wait_settled(std::chrono::milliseconds timeout);

  private:
    std::shared_ptr<OutputWriter> out_;
    std::shared_ptr<shell::MainThread> main_;
    // Comes from HeadlessOptions::no_tray and lets a run play a desktop without a tray.
    bool disabled_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Kept apart from icon_ because wait_settled() waits for an attempt, and an attempt that fails
    // leaves no icon to wait for.
    bool settled_ = false;
    std::optional<shell::TrayIconSpec> icon_;
};

class RecordingExit final : public shell::ExitPort {
  public:
    RecordingExit(std::shared_ptr<OutputWriter> out, std::shared_ptr<LoopMainThread> main)
        : out_(std::move(out)), main_(std::move(main)) {}
    void exit(int code) override;

  private:
    std::shared_ptr<OutputWriter> out_;
    // Held as the concrete LoopMainThread, while the tray keeps the plain port, because quit()
    // belongs to that class and overrides nothing in shell::MainThread.
    std::shared_ptr<LoopMainThread> main_;
};

class NullOpener final : public shell::OpenerPort {
  public:
    // Answers success without opening anything and without a line in the output, so the caller
    // carries on as if the address had been opened.
    Result<void, std::string> open_url(const std::string&) override { return {}; }
};

// The recording shell never touches the desktop's scheme handlers.
class NullDeepLinks final : public shell::DeepLinkPort {
  public:
    // Success here means only that the caller may go on; no scheme has been registered.
    Result<void, std::string> register_scheme(const std::string&) override { return {}; }
};

class ScriptedSaveDialog final : public shell::SaveDialogPort {
  public:
    // The outcome is chosen before the run, through HeadlessOptions, with Cancel as the default
    // there; no one is asked while the program runs.
    enum class Mode { Cancel, Path, Unavailable };
    ScriptedSaveDialog(std::shared_ptr<OutputWriter> out, Mode mode, std::string path)
        : out_(std::move(out)), mode_(mode), path_(std::move(path)) {}
    shell::SaveDialogOutcome save_file(const shell::SaveDialogRequest& request) override;

  private:
    std::shared_ptr<OutputWriter> out_;
    Mode mode_;
    std::string path_;
};

// The token lives only as long as this object. HeadlessShell::build() makes a new store, so a run
// starts without a token and leaves none on disk.
class MemorySecretStore final : public shell::SecretStorePort {
  public:
    Result<std::optional<std::string>, std::string> get_token() override;
    Result<void, std::string> set_token(const std::string& token) override;
    Result<void, std::string> clear_token() override;

  private:
    std::mutex mu_;
    // Nothing here means that no token is stored, which differs from a stored token that is an
    // empty string.
    std::optional<std::string> token_;
};

}  // namespace pelbux::headless
