#include "lib/invoke_dispatch.hpp"

#include "commands/vpn/autostart_commands.hpp"
#include "commands/vpn/tech_log.hpp"
#include "lib/command_table.hpp"
#include "lib/engine_link.hpp"

namespace pelbux {
namespace {

Result<CommandArgs, std::string> take_args(shell::AppHandle& app, const CommandSpec& spec,
                                           const shell::json& payload) {
    std::shared_ptr<XrayState> state;
    if (spec.uses_state) state = app.states().expect<XrayState>();
    auto args = read_command_args(spec.name, spec.args, payload);
    if (!args) return args;
    args->state = std::move(state);
    return args;
}

std::string unimplemented(const CommandSpec& spec) {
    return std::string(spec.name) + " unimplemented";
}

asio::awaitable<void> run_async(shell::AppHandle& app, const CommandSpec* spec, shell::json payload,
                                shell::Resolver resolver) {
    auto args = take_args(app, *spec, payload);
    if (!args) {
        resolver.reject(std::move(args).error());
        co_return;
    }
    if (spec->unimplemented) {
        resolver.reject(unimplemented(*spec));
        co_return;
    }
    auto body = spec->async(app, std::move(args).value());
    auto answer = co_await std::move(body);
    resolver.deliver(std::move(answer));
}

// The resolver the engine's answer goes to. Lockdown must hold from the next login on, and
// launch at login is the window's (the engine writes into no home): a mode change to
// "lockdown" that the engine accepted turns it on here before the page hears of it. A failure
// to do so does not undo the mode the user chose.
shell::Resolver after_engine_answer(shell::AppHandle& app, const CommandSpec& spec,
                                    const shell::json& args, shell::Resolver resolver) {
    if (spec.name != "ks_set_mode" || json_read::get_string(args, "mode") != "lockdown") return resolver;
    return shell::Resolver([&app, resolver](shell::Answer answer) {
        if (!answer.ok) {
            resolver.deliver(std::move(answer));
            return;
        }
        auto shared = std::make_shared<shell::Answer>(std::move(answer));
        app.runtime().spawn_blocking([&app, resolver, shared] {
            try {
                if (auto r = apply_autostart(app, true); !r) tech_log("lockdown: launch at login: " + r.error());
            } catch (...) {
            }
            resolver.deliver(std::move(*shared));
        });
    });
}

}  // namespace

bool invoke_dispatch(shell::AppHandle& app, shell::CommandCall& call) {
    const CommandSpec* spec = find_command(call.name);
    if (!spec) return false;
    // The window hands the engine's commands over unchanged: the engine checks their arguments
    // as the table here would, and its answer reaches the page as it came.
    if (auto link = engine_link(); link && spec->side == CommandSide::Engine) {
        link->call(call.name, call.args, after_engine_answer(app, *spec, call.args, call.resolver));
        return true;
    }
    dispatch_command(app, *spec, call);
    return true;
}

void dispatch_command(shell::AppHandle& app, const CommandSpec& spec, shell::CommandCall& call) {
    if (spec.mode == CommandMode::Async) {
        app.runtime().spawn(run_async(app, &spec, std::move(call.args), call.resolver));
        return;
    }
    auto args = take_args(app, spec, call.args);
    if (!args) {
        call.resolver.reject(std::move(args).error());
    } else if (spec.unimplemented) {
        call.resolver.reject(unimplemented(spec));
    } else {
        call.resolver.deliver(spec.sync(app, *args));
    }
}

}  // namespace pelbux
