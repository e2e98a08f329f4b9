#include "commands/desktop_tun/session/teardown.hpp"

#include <unistd.h>

#include <thread>

#include "commands/desktop_tun/session/config_file.hpp"
#include "commands/desktop_tun/session/core_socket_files.hpp"
#include "commands/desktop_tun/session/engine_order.hpp"
#include "commands/desktop_tun/session/port_nat.hpp"

namespace pelbux::session {

TunnelSession assemble_session(std::unique_ptr<process::Child> xray, RouteState routes,
                               std::shared_ptr<std::atomic<bool>> keep_running,
                               std::shared_ptr<const SessionConfig> config) {
    TunnelSession s;
    s.xray_child = std::make_shared<XrayChildCell>();
    s.xray_child->child = std::move(xray);
    s.route_state = std::make_shared<RouteStateCell>();
    s.route_state->state = std::move(routes);
    s.keep_running = std::move(keep_running);
    s.rebuilding = std::make_shared<std::atomic<bool>>(false);
    s.rebuild_lock = std::make_shared<std::mutex>();
    s.session_config = std::move(config);
    return s;
}

void teardown_full_tunnel(const TunnelSession& s, const TeardownContext& ctx) {
    std::lock_guard transition(engine_transition_lock());
    // The flag first: a supervisor still finishing its tick then stores no snapshot into the
    // slots emptied next.
    if (s.keep_running) s.keep_running->store(false);
    if (s.supervisor) s.supervisor->request_stop();
    if (ctx.clear_diagnosis_slots) ctx.clear_diagnosis_slots();

    bool locked = false;
    if (s.rebuild_lock) {
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            auto whole = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
            if (whole > ctx.rebuild_wait_seconds) break;
            if (s.rebuild_lock->try_lock()) {
                locked = true;
                break;
            }
            std::this_thread::sleep_for(ctx.rebuild_poll);
        }
    }
    if (s.route_state) {
        if (auto state = s.route_state->take())
            restore_network(*ctx.runner, *state, false, ctx.dns);
        else  // a failed rebuild took the state and kept the fail-closed routes
            remove_fail_closed_routes(*ctx.runner);
    }
    if (s.xray_child) kill_and_reap(*s.xray_child);
    if (!locked && s.session_config) {
        // A rebuild still runs: remove the session's routes by name as well.
        cleanup_routes_for(*ctx.runner, s.session_config->tun_name, ctx.dns);
    }
    // The engine's own NAT table goes with the session, whatever the state cell held.
    remove_port_nat(*ctx.runner);
    if (s.session_config && !s.session_config->config_path.empty()) {
        remove_xray_config(s.session_config->config_path);
    }
    // The killed core's sockets go with it, as its configuration does.
    if (s.session_config && !s.session_config->sockets.api.empty())
        (void)clear_core_sockets(s.session_config->sockets);
    if (locked) s.rebuild_lock->unlock();
    // Outside the rebuild lock, which a supervisor ending its rebuild may still wait for.
    if (s.supervisor) s.supervisor->finish(ctx.supervisor_wait_ms);
}

void drop_tunnel_session(TunnelSession& s) {
    if (s.keep_running) s.keep_running->store(false);
    s.xray_child.reset();
    s.route_state.reset();
    s.keep_running.reset();
    s.rebuilding.reset();
    s.rebuild_lock.reset();
    s.session_config.reset();
}

void teardown_task(TunnelSession session, const TeardownContext& ctx) {
    teardown_full_tunnel(session, ctx);
    drop_tunnel_session(session);
}

}  // namespace pelbux::session
