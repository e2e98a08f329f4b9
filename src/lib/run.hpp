// The program's start-up: fills the shell's builder, builds the application and runs it.
#pragma once
#include "shell/core/app.hpp"

namespace pelbux {

// Returns the process's exit code.
int run(pelbux::shell::ShellBackend& shell);

}  // namespace pelbux
