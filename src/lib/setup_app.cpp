#include "commands/firewall/kill_switch_seam.hpp"
#include "commands/vpn/autostart_commands.hpp"
#include "commands/vpn/engine.hpp"
#include "commands/vpn/tech_log.hpp"
#include "lib/app_window.hpp"
#include "lib/engine_link.hpp"
#include "lib/legacy_handover.hpp"
#include "lib/tray.hpp"
#include "lib/window_log.hpp"

namespace pelbux {
namespace {

// The window: the engine's events go to the page as they come; each connection to an engine
// takes over the old files still there (on the blocking pool: the hook runs on the link's
// reader, which the hand-over's own answers need).
void start_engine_link(shell::AppHandle& app, EngineLink& link) {
    EngineLink::Hooks hooks;
    hooks.on_event = [&app](const std::string& name, const shell::json& payload) {
        app.events().emit(name, payload);
    };
    // The page is told at once when the link drops and when it is back, so it can say that the
    // service stopped (and that a session it knew has ended) without waiting for a call to fail.
    hooks.on_disconnected = [&app] { app.events().emit("engine-link", shell::json{{"up", false}}); };
    hooks.on_connected = [&app, &link] {
        app.events().emit("engine-link", shell::json{{"up", true}});
        app.runtime().spawn_blocking([&app, &link] {
            send_waiting_window_lines();
            auto lockdown = [&app] {
                if (auto r = apply_autostart(app, true); !r) tech_log("lockdown: launch at login: " + r.error());
            };
            for (const auto& note : hand_over_legacy_files(link, app.paths().app_config_dir(), lockdown))
                tech_log(note);
            std::vector<std::string> notes;
            auto token = take_over_legacy_token(link, app.secrets(), notes);
            for (const auto& note : notes) tech_log(note);
            // A page that has started reads the token from the store; one already shown takes
            // it as a sign-in link (which it ignores while it holds a token of its own).
            if (token) app.events().emit("deep-link-auth", shell::json(sign_in_link_for(*token)));
        });
    };
    link.start(std::move(hooks));
}

}  // namespace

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
    if (auto link = engine_link()) {
        // The tunnel's start-up jobs (leftovers, kill-switch restore) are the engine's own.
        start_engine_link(app, *link);
    } else {
        if (auto engine = tunnel_engine()) {
            engine->cleanup_scheduled();
            app.runtime().spawn_blocking([engine] { engine->cleanup_leftovers(); });
        }
        app.runtime().spawn_blocking([&app] { restore_kill_switch(app); });
    }
    app.runtime().spawn(setup_tray(app));
}

}  // namespace pelbux
