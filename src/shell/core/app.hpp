// The application builder and the interface a shell (GTK or headless) implements to build and
// run it. Start-up fills the builder; the shell creates the window and the ports, calls the
// set-up hook once when ready, delivers page calls through the router to the invoke handler and
// window events to the window-event hook.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/core/app_context.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/call.hpp"
#include "shell/core/state_registry.hpp"

namespace pelbux::shell {

enum class PluginKind { Shell, Opener, DeepLink, Autostart, SingleInstance };

enum class WindowEvent { CloseRequested, Destroyed, Other };

struct WindowEventResponse {
    bool prevent_close = false;
};

using SecondInstanceFn =
    std::function<void(AppHandle&, const std::vector<std::string>& argv, const std::string& cwd)>;
using SetupFn = std::function<void(AppHandle&)>;
using WindowEventFn =
    std::function<WindowEventResponse(AppHandle&, const std::string& window_label, WindowEvent)>;
// Returns whether the name was one of the program's commands (the call is then answered).
using InvokeFn = std::function<bool(AppHandle&, CommandCall&)>;

struct AppSpec {
    std::vector<PluginKind> plugins;  // in registration order
    SecondInstanceFn second_instance;
    SetupFn setup;
    WindowEventFn window_event;
    InvokeFn invoke;
    std::shared_ptr<const AppContext> context;
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
};

class ShellBackend {
public:
    virtual ~ShellBackend() = default;
    // Builds the application from spec (ports, window, plugins). The error is the shell's text.
    virtual Result<void, std::string> build(AppSpec spec) = 0;
    // Runs the event loop on the calling thread until the application exits; returns the code.
    virtual int run() = 0;
    // The handle once built (nullptr before).
    virtual std::shared_ptr<AppHandle> handle() = 0;
};

class AppBuilder {
public:
    AppBuilder& plugin(PluginKind kind) {
        spec_.plugins.push_back(kind);
        return *this;
    }
    AppBuilder& on_second_instance(SecondInstanceFn fn) {
        spec_.second_instance = std::move(fn);
        return *this;
    }
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> state) {
        spec_.states->manage<T>(std::move(state));
        return *this;
    }
    AppBuilder& setup(SetupFn fn) {
        spec_.setup = std::move(fn);
        return *this;
    }
    AppBuilder& on_window_event(WindowEventFn fn) {
        spec_.window_event = std::move(fn);
        return *this;
    }
    AppBuilder& context(AppContext ctx) {
        spec_.context = std::make_shared<const AppContext>(std::move(ctx));
        return *this;
    }
    AppBuilder& invoke_handler(InvokeFn fn) {
        spec_.invoke = std::move(fn);
        return *this;
    }
    AppSpec take() { return std::move(spec_); }

private:
    AppSpec spec_;
};

}  // namespace pelbux::shell
