// The one table of the program's commands: name, mode, declared arguments and body. Dispatch,
// argument checking and the list of names all come from it.
#pragma once
#include <span>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "lib/command_args.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/call.hpp"

namespace pelbux {

enum class CommandMode { Sync, Async };

using SyncBody = shell::Answer (*)(shell::AppHandle&, const CommandArgs&);
using AsyncBody = asio::awaitable<shell::Answer> (*)(shell::AppHandle&, CommandArgs);

struct CommandSpec {
    std::string_view name;
    CommandMode mode;
    bool uses_state;  // the managed state is taken first, before the declared arguments
    std::vector<ArgSpec> args;
    SyncBody sync = nullptr;
    AsyncBody async = nullptr;
    // Whose body belongs to a module not built yet: the arguments are still checked, then the
    // call fails with "<name> unimplemented".
    bool unimplemented = false;
};

std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

}  // namespace pelbux
