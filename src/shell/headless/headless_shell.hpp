// The recording shell: builds the application with the recording ports and runs its main loop
// on the calling thread. The driver and tests feed it page calls, second starts, window events
// and tray choices through the entrances below (on the main thread).
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/router.hpp"
#include "shell/headless/headless_ports.hpp"

namespace pelbux::headless {

struct HeadlessOptions {
    ScriptedSaveDialog::Mode save_dialog = ScriptedSaveDialog::Mode::Cancel;
    std::string save_path;
    bool no_tray = false;
    // The launch-at-login manager; the XDG entry stub when not given.
    std::shared_ptr<shell::AutostartPort> autostart;
};

class HeadlessShell final : public shell::ShellBackend {
  public:
    HeadlessShell(HeadlessOptions options, std::shared_ptr<OutputWriter> out);
    ~HeadlessShell() override;

    Result<void, std::string> build(shell::AppSpec spec) override;
    int run() override;
    std::shared_ptr<shell::AppHandle> handle() override { return handle_; }

    // Available from construction, so that work can be queued before the loop runs.
    shell::MainThread& main_thread() { return *main_; }
    RecordingTray& tray() { return *tray_; }
    // Ends the loop (the end of the driver's input).
    void quit(int code) { main_->quit(code); }

    // Entrances; call on the main thread.
    void call(shell::CommandCall call, const std::string& window_label = "main");
    void second_instance(const std::vector<std::string>& argv, const std::string& cwd);
    void window_event(const std::string& window_label, shell::WindowEvent event);

  private:
    bool serve_shell_command(shell::CommandCall& call, const std::string& window_label);

    HeadlessOptions options_;
    std::shared_ptr<OutputWriter> out_;
    std::shared_ptr<LoopMainThread> main_;
    std::shared_ptr<RecordingTray> tray_;
    shell::AppSpec spec_;
    std::shared_ptr<shell::AppHandle> handle_;
    std::unique_ptr<shell::Router> router_;
    std::atomic<long long> next_listener_{1};
};

}  // namespace pelbux::headless
