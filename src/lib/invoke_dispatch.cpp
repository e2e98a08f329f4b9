/*
 * Looks a page call up in the command table, checks its arguments against the entry's spec and
 * answers through the call's resolver. Synchronous entries run on the calling thread and are
 * answered before dispatch_command returns; asynchronous ones become a coroutine spawned on the
 * app's runtime. Both paths check arguments before the unimplemented flag, so a malformed call to
 * an unimplemented command reports the argument error.
 */
#include "lib/invoke_dispatch.hpp"

#include "lib/command_table.hpp"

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

// The payload and resolver are taken by value, so the coroutine does not depend on the caller's
// CommandCall, but app and the entry behind spec must outlive it.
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

}  // namespace

bool invoke_dispatch(shell::AppHandle& app, shell::CommandCall& call) {
    const CommandSpec* spec = find_command(call.name);
    if (!spec) return false;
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
