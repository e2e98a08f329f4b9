#include "commands/desktop_tun/connect/engine_seam.hpp"

#include <unistd.h>

#include "commands/desktop_tun/ladder/diagnostics_snapshot.hpp"
#include "commands/desktop_tun/connect/connect_routine.hpp"
#include "commands/desktop_tun/session/engine_lock.hpp"
#include "commands/desktop_tun/session/engine_order.hpp"
#include "commands/desktop_tun/session/teardown.hpp"
#include "commands/phone_proxy/phone_proxy.hpp"
#include "commands/vpn/tech_log.hpp"
#include "shell/core/app_handle.hpp"

namespace pelbux {
namespace {

class RealTunnelEngine final : public TunnelEngine {
  public:
    Result<std::shared_ptr<EngineSession>, DesktopError> connect(
        const ConnectRequest& request, shell::AppHandle& app, std::shared_ptr<SessionLog> log,
        ConnectTicket& ticket) override {
        // The start-up clean-up removes routes by name: it must be over before any are made.
        session::await_startup_cleanup();
        // Another copy owns the machine's tunnel: its routes must stay. A copy that is not root
        // goes on to the routine, which refuses it for want of rights.
        if (::geteuid() == 0) {
            if (auto held = session::hold_engine_lock(); !held) {
                return unexpected(make_desktop_error(
                    ErrorKind::ConnectFailed,
                    "подключение невозможно: туннелем машины управляет другая копия (" +
                        held.error() + ")"));
            }
        }
        std::lock_guard transition(session::engine_transition_lock());
        // Cancelled while it waited for the lock (a disconnect, a later connect, the engine's
        // stop): nothing is made.
        if (auto why = ticket.cancel_reason()) return unexpected(connect_cancelled_error(*why));
        session::ConnectEnv env;
        env.cancelled = [&ticket] { return ticket.cancel_reason(); };
        env.resource_dir = app.paths().resource_dir;
        env.exe_dir = app.paths().exe_dir;
        env.load_phone = [paths = app.paths()] { return phone::load_phone_proxy(paths); };
        auto* app_ptr = &app;
        env.emit_stage = [app_ptr](const nlohmann::json& payload) {
            app_ptr->events().emit("vpn-stage", payload);
        };
        env.emit_event = [app_ptr](const std::string& name, const nlohmann::json& payload) {
            app_ptr->events().emit(name, payload);
        };
        auto sink = std::make_shared<session::SessionLogSink>(std::move(log));
        auto up = session::bring_up_full_tunnel(request, sink, env);
        if (!up) return unexpected(std::move(up).error());
        auto made = std::make_shared<session::TunnelSession>(std::move(up).value());
        // The last check and the store are one step against a cancel; a cancelled session is
        // taken down still inside the transition lock, before anything else may come up.
        if (!ticket.commit(made)) {
            const auto why = ticket.cancel_reason();
            teardown(made);
            return unexpected(connect_cancelled_error(why.value_or("")));
        }
        return std::shared_ptr<EngineSession>(std::move(made));
    }

    void teardown(std::shared_ptr<EngineSession> handle) override {
        auto* s = dynamic_cast<session::TunnelSession*>(handle.get());
        if (!s) return;
        session::TeardownContext ctx;
        ctx.clear_diagnosis_slots = ladder::clear_diagnosis_slots;
        session::teardown_full_tunnel(*s, ctx);
        session::drop_tunnel_session(*s);
    }

    void cleanup_scheduled() override { session::startup_cleanup_scheduled(); }

    void cleanup_leftovers() override {
        // The clean-up removes by name what the owner of the machine's tunnel has set up: only
        // the holder of the engine lock may run it.
        if (auto held = session::hold_engine_lock(); !held) {
            if (::geteuid() == 0) tech_log("очистка при запуске пропущена: " + held.error());
            session::skip_startup_cleanup();
            return;
        }
        session::run_startup_cleanup(session::system_runner(), session::system_dns_files());
    }
};

}  // namespace

std::shared_ptr<TunnelEngine> make_real_tunnel_engine() {
    return std::make_shared<RealTunnelEngine>();
}

}  // namespace pelbux
