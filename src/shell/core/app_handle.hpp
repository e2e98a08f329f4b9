// The application handle: every port of the shell, the run-time, the managed states, the paths
// and the compiled-in context, in one object that lives until the process ends.
#pragma once
#include <cstdlib>
#include <memory>

#include "common/clock.hpp"
#include "shell/core/app_context.hpp"
#include "shell/core/paths.hpp"
#include "shell/core/ports.hpp"
#include "shell/core/runtime.hpp"
#include "shell/core/state_registry.hpp"

namespace pelbux::shell {

// An empty pointer is accepted here and shows only when the matching AppHandle accessor is called.
struct AppPorts {
    std::shared_ptr<EventPort> events;
    std::shared_ptr<WindowPort> windows;
    std::shared_ptr<TrayPort> tray;
    std::shared_ptr<MainThread> main_thread;
    std::shared_ptr<ExitPort> exit;
    std::shared_ptr<OpenerPort> opener;
    std::shared_ptr<DeepLinkPort> deep_links;
    std::shared_ptr<AutostartPort> autostart;
    std::shared_ptr<SaveDialogPort> save_dialog;
    std::shared_ptr<SecretStorePort> secrets;
};

// The port accessors are const but hand out mutable references, so a const handle still gives full
// use of the ports. Those references borrow from the shared pointers held here: work that outlives
// the current call must keep the handle alive, not just the reference.
class AppHandle {
public:
    AppHandle(AppPorts ports, std::shared_ptr<Runtime> runtime, std::shared_ptr<StateRegistry> states,
              std::shared_ptr<const AppContext> context, Paths paths)
        : ports_(std::move(ports)),
          runtime_(std::move(runtime)),
          states_(std::move(states)),
          context_(std::move(context)),
          paths_(std::move(paths)) {}

    EventPort& events() const { return need(ports_.events); }
    WindowPort& windows() const { return need(ports_.windows); }
    TrayPort& tray() const { return need(ports_.tray); }
    MainThread& main_thread() const { return need(ports_.main_thread); }
    ExitPort& exit() const { return need(ports_.exit); }
    OpenerPort& opener() const { return need(ports_.opener); }
    DeepLinkPort& deep_links() const { return need(ports_.deep_links); }
    AutostartPort& autostart() const { return need(ports_.autostart); }
    SaveDialogPort& save_dialog() const { return need(ports_.save_dialog); }
    SecretStorePort& secrets() const { return need(ports_.secrets); }

    Runtime& runtime() const { return need(runtime_); }
    StateRegistry& states() const { return need(states_); }
    const AppContext& context() const { return need(context_); }
    const Paths& paths() const { return paths_; }
    // Comes from the free function, not from the constructor, so a handle carries no clock of its
    // own.
    const Clock& clock() const { return pelbux::clock(); }

    // Looks the state up by its type, so T has to be the same type that AppBuilder::manage was
    // called with; the caller gets shared ownership of the object.
    template <class T>
    std::shared_ptr<T> state() const {
        return states_->get<T>();
    }

private:
    // Turns a held pointer into a reference, so callers have no null to test. T keeps its const:
    // for context_ it is const AppContext.
    template <class T>
    static T& need(const std::shared_ptr<T>& p) {
        if (!p) std::abort();  // a port the shell did not provide: wiring bug
        return *p;
    }
    AppPorts ports_;
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<StateRegistry> states_;
    std::shared_ptr<const AppContext> context_;
    Paths paths_;
};

}  // namespace pelbux::shell
