#include "commands/firewall/kill_switch_seam.hpp"
#include "commands/vpn/engine.hpp"
#include "lib/app_window.hpp"
#include "lib/tray.hpp"

namespace pelbux {

void setup_app(shell::AppHandle& app) {
    // The scheme is registered at every start; the first failure ends the loop and is dropped
    // without a log line: the client works without it, only links from the browser do not.
    // Registering runs two desktop programs; on the main thread they would hold the window's
    // first paint, so the loop is the first job on the blocking pool, started before the others.
    app.runtime().spawn_blocking([&app] {
        auto& links = app.deep_links();
        for (const auto& scheme : app.context().deep_link_schemes) {
            if (!links.register_scheme(scheme)) break;
        }
    });
    if (auto engine = tunnel_engine()) {
        engine->cleanup_scheduled();
        app.runtime().spawn_blocking([engine] { engine->cleanup_leftovers(); });
    }
    app.runtime().spawn_blocking([&app] { restore_kill_switch(app); });
    app.runtime().spawn(setup_tray(app));
}

}  // namespace pelbux
