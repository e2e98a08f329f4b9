// The program's start-up: fills the shell's builder, builds the application and runs it.
#pragma once
#include <string>

#include "shell/core/app.hpp"

namespace pelbux {

struct RunOptions {
    // The engine's socket: the window (pelbux) forwards the engine's commands there and leaves
    // the tunnel, the kill switch and their start-up jobs to it. Empty: both sides run in this
    // process (the driver).
    std::string engine_socket;
};

// Returns the process's exit code.
int run(pelbux::shell::ShellBackend& shell, const RunOptions& options = {});

}  // namespace pelbux
