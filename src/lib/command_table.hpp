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

// Where a command runs. The window (the desktop user's process) keeps the desktop pieces and the
// fixed answers; the engine (root, one per machine) keeps everything that needs root or exists
// once per machine: the session, its log, diagnosis, kill switch, phone mode and traffic. The
// window hands an engine entry over the engine's socket unchanged; a process that holds both
// sides (the driver) runs every entry itself.
enum class CommandSide { Window, Engine };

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
    CommandSide side = CommandSide::Window;
};

// The page's commands, both sides.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Commands the page never calls, which the window asks of the engine for work it finishes itself
// (the log text it writes to the user's file, which of the engine's own settings files exist).
// All run in the engine.
std::span<const CommandSpec> engine_only_commands();
// What the engine serves: the page's entries marked Engine and the engine-only ones.
const CommandSpec* find_engine_command(std::string_view name);

}  // namespace pelbux
