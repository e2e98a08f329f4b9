// The command dispatcher the shell calls for every page call outside the shell's own commands.
#pragma once
#include "shell/core/app_handle.hpp"
#include "shell/core/call.hpp"

namespace pelbux {

struct CommandSpec;

// Returns false for a name outside the table (the shell then answers "not found"); otherwise the
// resolver gets exactly one answer, now for synchronous commands, later for asynchronous ones.
// Nothing here logs a command's arguments: they carry sign-in tokens and passwords.
bool invoke_dispatch(shell::AppHandle& app, shell::CommandCall& call);

// Runs one entry of the table for the call (arguments checked first); the resolver gets exactly
// one answer. The engine's door uses it with the engine's own lookup.
void dispatch_command(shell::AppHandle& app, const CommandSpec& spec, shell::CommandCall& call);

}  // namespace pelbux
