#include "lib/exit_steps.hpp"

#include "commands/firewall/kill_switch_seam.hpp"
#include "commands/vpn/engine.hpp"
#include "commands/vpn/session_commands.hpp"
#include "commands/vpn/tech_log.hpp"
#include "commands/vpn/xray_state.hpp"
#include "lib/engine_link.hpp"

namespace pelbux {
namespace {

// The engine's answer to cmd, or nothing without a link. A failure is logged and dropped: exit
// goes on, and the engine keeps what it could not settle for the next window.
std::optional<shell::Answer> ask_engine(const char* cmd, std::chrono::milliseconds budget = kExitStepBudget) {
    auto link = engine_link();
    if (!link) return std::nullopt;
    auto answer = link->call_and_wait(cmd, shell::json::object(), budget);
    if (!answer.ok) tech_log(std::string("exit: ") + cmd + ": " + answer.error);
    return answer;
}

bool flag(const shell::json& report, const char* key) {
    auto it = report.find(key);
    return it != report.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool session_connected(shell::AppHandle& app) {
    if (auto answer = ask_engine("get_vpn_state", kExitQueryBudget)) {
        return answer->ok && answer->value.is_object() && flag(answer->value, "connected");
    }
    return app.states().expect<XrayState>()->connected();
}

void quit_steps(shell::AppHandle& app) {
    if (auto report = ask_engine("get_vpn_state", kExitQueryBudget)) {
        // An engine that does not answer has nothing this window could stop.
        if (!report->ok || !report->value.is_object()) return;
        const auto& v = report->value;
        if (!flag(v, "connected") && !flag(v, "starting") && !flag(v, "running")) return;
        ask_engine("disconnect_vpn");
        ask_engine("ks_tunnel_down");
        return;
    }
    auto state = app.states().expect<XrayState>();
    if (!state->connected() && !state->connect_pending() && !state->session_stored()) return;
    stop_session_on_quit(*state);
    kill_switch_on_quit();
}

void stop_session_on_quit(XrayState& state) {
    auto emptied = state.cancel_connects_and_take("выход из программы");
    if (emptied.session) {
        if (auto engine = tunnel_engine()) engine->teardown(std::move(emptied.session));
    }
    await_cancelled_connects(emptied.cancelled);
}

void kill_switch_on_quit() {
    settle_kill_switch_tunnel_down();
}

}  // namespace pelbux
