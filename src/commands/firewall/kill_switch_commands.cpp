#include "commands/firewall/kill_switch_commands.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "commands/vpn/autostart_commands.hpp"
#include "commands/vpn/desktop_error.hpp"
#include "commands/vpn/session_log.hpp"
#include "commands/vpn/tech_log.hpp"
#include "common/text.hpp"

namespace pelbux {
namespace {

using shell::Answer;

constexpr std::string_view kKillSwitchUserText =
    "Не удалось изменить правила Kill Switch. Проверьте права администратора и повторите.";
constexpr std::string_view kUnknownMode = "неизвестный режим Kill Switch: ";

template <class T>
void keep_newest(std::vector<T>& list, size_t cap) {
    if (list.size() > cap) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(cap));
}

template <class T>
bool contains(const std::vector<T>& list, const T& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Given texts join the list trimmed, once each, in order; the newest 32 stay.
void merge_hosts(std::vector<std::string>& hosts, const std::vector<std::string>& given) {
    for (const auto& g : given) {
        std::string t(text::trim(g));
        if (t.empty() || contains(hosts, t)) continue;
        hosts.push_back(std::move(t));
    }
    keep_newest(hosts, kKillSwitchHostsCap);
}

// Every host's IPv4 addresses in order, without duplicates. A host that does not resolve gives
// nothing now and is tried again at the next tunnel-up.
std::vector<uint32_t> resolve_hosts(const std::vector<std::string>& hosts,
                                    const session::HostResolver& resolver) {
    std::vector<uint32_t> out;
    auto add = [&out](uint32_t a) {
        if (!contains(out, a)) out.push_back(a);
    };
    for (const auto& h : hosts) {
        // Hosts restored from the file are kept as stored, so trim them here too.
        const std::string name(text::trim(h));
        if (name.empty()) continue;
        if (auto literal = text::parse_ipv4_u32(name)) {
            add(*literal);
            continue;
        }
        // A NUL would cut the name short on its way to the resolver.
        if (name.find('\0') != std::string::npos) continue;
        auto answers = resolver(name, kKillSwitchLookupPort);
        if (!answers) continue;
        for (const auto& a : *answers) {
            if (!a.ipv4) continue;
            add((uint32_t{a.address[0]} << 24) | (uint32_t{a.address[1]} << 16) |
                (uint32_t{a.address[2]} << 8) | uint32_t{a.address[3]});
        }
    }
    return out;
}

// Runs body on the blocking pool; a job that ends abnormally answers the kill switch's user text.
template <class F>
asio::awaitable<Answer> run_body(shell::AppHandle& app, std::string_view detail, F body) {
    auto pending = app.runtime().blocking(std::move(body));
    auto job = co_await std::move(pending);
    if (!job) co_return Answer::failure(kill_switch_user_error(std::string(detail) + job.error()));
    co_return Answer::success(std::move(job).value());
}

}  // namespace

std::string kill_switch_user_error(std::string_view detail) {
    auto error = make_desktop_error(ErrorKind::ConnectFailed, std::string(detail));
    return into_user_message(with_user_text(std::move(error), kKillSwitchUserText));
}

Result<RulePlan, std::string> kill_switch_set_mode(KillSwitchState& state, KillSwitchMode mode) {
    const KillSwitchMode before = state.mode;
    state.mode = mode;
    if (auto saved = save_kill_switch(state); !saved) {
        // Memory and file stay in step: a mode only in memory would revert at the next start.
        state.mode = before;
        return unexpected(std::move(saved).error());
    }
    return kill_switch_plan(KillSwitchEvent::SetMode, mode, state.tunnel_up, state.allowed);
}

RulePlan kill_switch_tunnel_up(KillSwitchState& state, const std::vector<std::string>& given,
                               const session::HostResolver& resolver) {
    merge_hosts(state.hosts, given);
    const auto addresses = resolve_hosts(state.hosts, resolver);
    state.tunnel_up = true;
    for (uint32_t a : addresses) {
        if (!contains(state.allowed, a)) state.allowed.push_back(a);
    }
    keep_newest(state.allowed, kKillSwitchAllowedCap);
    auto plan = kill_switch_plan(KillSwitchEvent::TunnelUp, state.mode, true, state.allowed);
    // The hosts are kept in memory for this run whether or not the file takes them.
    if (auto saved = save_kill_switch(state); !saved) tech_log("Kill Switch: " + saved.error());
    return plan;
}

RulePlan kill_switch_tunnel_down(KillSwitchState& state) {
    state.tunnel_up = false;
    return kill_switch_plan(KillSwitchEvent::TunnelDown, state.mode, false, state.allowed);
}

asio::awaitable<Answer> ks_get_mode(shell::AppHandle& app) {
    return run_body(app, kKsDetailStatus, [] {
        const auto mode = lock_kill_switch()->mode;
        nlohmann::ordered_json status;
        status["mode"] = kill_switch_mode_name(mode);
        // No firewall is driven on this platform: no rule is ever present.
        status["rulesPresent"] = false;
        status["firewallActive"] = nullptr;
        return status;
    });
}

asio::awaitable<Answer> ks_set_mode(shell::AppHandle& app, std::shared_ptr<XrayState> state,
                                    std::string mode_text) {
    const auto mode = parse_kill_switch_mode(mode_text);
    // Nothing changes for a text that is not a mode: no state, file, log line or autostart.
    if (!mode) co_return Answer::failure(std::string(kUnknownMode) + mode_text);
    auto* app_ptr = &app;
    const auto mode_value = *mode;
    auto body = [app_ptr, mode_value]() -> Result<nlohmann::ordered_json, std::string> {
        {
            auto guard = lock_kill_switch();
            // The plan is discarded here.
            if (auto set = kill_switch_set_mode(*guard, mode_value); !set)
                return unexpected(std::move(set).error());
        }
        if (mode_value == KillSwitchMode::Lockdown) {
            // Lockdown must hold from the next login on; a launch-at-login failure does not undo
            // the mode the user chose.
            try {
                (void)apply_autostart(*app_ptr, true);
            } catch (...) {
            }
        }
        return nlohmann::ordered_json(nullptr);
    };
    auto pending = app.runtime().blocking(std::move(body));
    auto job = co_await std::move(pending);
    if (!job) co_return Answer::failure(kill_switch_user_error(std::string(kKsDetailSetMode) + job.error()));
    if (!*job) {
        // The kill switch's text with the cause, which the technical log also gets.
        const std::string cause = std::move(*job).error();
        co_return Answer::failure(kill_switch_user_error(std::string(kKsDetailSetMode) + cause) + " (" +
                                  cause + ")");
    }
    Answer answer = Answer::success(nlohmann::ordered_json(nullptr));
    // After the kill-switch lock is released: the log's lock is never taken inside it.
    if (state) session_log_append(state->log, "[ks] режим: " + std::string(kill_switch_mode_name(mode_value)));
    co_return answer;
}

asio::awaitable<Answer> ks_tunnel_up(shell::AppHandle& app, std::vector<std::string> hosts) {
    return run_body(app, kKsDetailTunnelUp, [hosts = std::move(hosts)] {
        auto guard = lock_kill_switch();
        (void)kill_switch_tunnel_up(*guard, hosts, session::system_resolve);
        return nlohmann::ordered_json(nullptr);
    });
}

asio::awaitable<Answer> ks_tunnel_down(shell::AppHandle& app) {
    return run_body(app, kKsDetailTunnelDown, [] {
        auto guard = lock_kill_switch();
        (void)kill_switch_tunnel_down(*guard);
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace pelbux
