#include "lib/exit_steps.hpp"

#include "commands/firewall/kill_switch_seam.hpp"
#include "commands/vpn/engine.hpp"
#include "commands/vpn/tech_log.hpp"
#include "commands/vpn/xray_state.hpp"
#include "lib/engine_link.hpp"

namespace pelbux {
namespace {

// The engine's answer to cmd, or nothing without a link. A failure is logged and dropped: exit
// goes on, and the engine keeps what it could not settle for the next window.
std::optional<shell::Answer> ask_engine(const char* cmd) {
    auto link = engine_link();
    if (!link) return std::nullopt;
    auto answer = link->call_and_wait(cmd, shell::json::object(), kExitStepBudget);
    if (!answer.ok) tech_log(std::string("exit: ") + cmd + ": " + answer.error);
    return answer;
}

}  // namespace

bool session_connected(shell::AppHandle& app) {
    if (auto answer = ask_engine("get_vpn_status")) {
        return answer->ok && answer->value.is_boolean() && answer->value.get<bool>();
    }
    return app.states().expect<XrayState>()->connected();
}

void stop_session_on_quit(shell::AppHandle& app) {
    if (ask_engine("disconnect_vpn")) return;
    stop_session_on_quit(*app.states().expect<XrayState>());
}

void kill_switch_on_quit(shell::AppHandle& /*app*/) {
    if (ask_engine("ks_tunnel_down")) return;
    kill_switch_on_quit();
}

void stop_session_on_quit(XrayState& state) {
    auto session = state.take_session();
    if (!session) return;
    if (auto engine = tunnel_engine()) engine->teardown(std::move(session));
}

void kill_switch_on_quit() {
    settle_kill_switch_tunnel_down();
}

}  // namespace pelbux
