// What the program needs from the window system, as small interfaces. The GTK shell
// (src/shell/gtk) and the recording shell (src/shell/headless) implement them; src/commands and
// src/lib reach the desktop only through these.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace pelbux::shell {

using json = nlohmann::json;

// Events to the page.
class EventPort {
public:
    virtual ~EventPort() = default;
    // To every window. Failures are the shell's business and are not reported.
    virtual void emit(const std::string& event, const json& payload) = 0;
    virtual void emit_to(const std::string& window_label, const std::string& event,
                         const json& payload) = 0;
};

// The program's windows, by label. Safe to call from any thread (implementations marshal to
// the main thread).
class WindowPort {
public:
    virtual ~WindowPort() = default;
    virtual bool exists(const std::string& label) = 0;
    virtual Result<void, std::string> show(const std::string& label) = 0;
    virtual Result<void, std::string> focus(const std::string& label) = 0;
    virtual Result<void, std::string> hide(const std::string& label) = 0;
    virtual Result<void, std::string> minimize(const std::string& label) = 0;
};

struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayClick {
    enum class Button { Left, Right, Middle };
    enum class State { Up, Down };
    Button button = Button::Left;
    State state = State::Up;
};

struct TrayIconSpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    std::optional<RgbaImage> icon;
    std::function<void(const std::string& item_id)> on_menu;  // called on the main thread
    std::function<void(const TrayClick&)> on_click;           // called on the main thread
};

class TrayPort {
public:
    virtual ~TrayPort() = default;
    // Creates the icon with its menu; blocks until the main thread has done it.
    virtual Result<void, std::string> create(TrayIconSpec spec) = 0;
    // Whether an icon with this id exists (the shell's registry, read under its lock).
    virtual bool exists(const std::string& id) = 0;
    virtual Result<void, std::string> set_tooltip(const std::string& id, const std::string& text) = 0;
};

class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> fn) = 0;
    virtual bool is_main_thread() const = 0;
    // Runs fn on the main thread and waits for it (runs it inline when already there).
    void run_sync(const std::function<void()>& fn);
};

class ExitPort {
public:
    virtual ~ExitPort() = default;
    // Ends the application with code; may return before the process has ended.
    virtual void exit(int code) = 0;
};

class OpenerPort {
public:
    virtual ~OpenerPort() = default;
    virtual Result<void, std::string> open_url(const std::string& url) = 0;
};

// Registration of the sign-in link scheme with the desktop.
class DeepLinkPort {
public:
    virtual ~DeepLinkPort() = default;
    virtual Result<void, std::string> register_scheme(const std::string& scheme) = 0;
};

// The launch-at-login manager. Blocking; call from the blocking pool.
class AutostartPort {
public:
    virtual ~AutostartPort() = default;
    virtual Result<void, std::string> enable() = 0;
    virtual Result<void, std::string> disable() = 0;
    virtual Result<bool, std::string> is_enabled() = 0;
};

struct SaveDialogRequest {
    std::string default_name;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
    std::string start_dir;  // the folder the dialog opens in; empty: the dialog's own choice
};

struct SaveDialogOutcome {
    enum class Kind { Chosen, Cancelled, Unavailable };
    Kind kind = Kind::Cancelled;
    std::string path;    // Chosen
    std::string reason;  // Unavailable: why no dialog could be shown (for the technical log)
};

// The save-file dialog. Blocking until the user answers; call from the blocking pool.
class SaveDialogPort {
public:
    virtual ~SaveDialogPort() = default;
    virtual SaveDialogOutcome save_file(const SaveDialogRequest& request) = 0;
};

// The session token's store. Blocking; call from the blocking pool. Never log the token.
class SecretStorePort {
public:
    virtual ~SecretStorePort() = default;
    virtual Result<std::optional<std::string>, std::string> get_token() = 0;
    virtual Result<void, std::string> set_token(const std::string& token) = 0;
    virtual Result<void, std::string> clear_token() = 0;
};

}  // namespace pelbux::shell
