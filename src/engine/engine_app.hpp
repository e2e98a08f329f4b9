// The engine assembled: its environment, its root-only places, the one managed state, the
// application handle over the engine's ports, the door, the start-up jobs and the way out.
#pragma once
#include <memory>
#include <string>

#include "common/result.hpp"
#include "engine/door.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/headless/headless_ports.hpp"

namespace pelbux::engine {

// Replaces the inherited environment by the spawner's fixed PATH and the engine's own
// configuration home: the engine reads no variable of a user's and hands none to the programs it
// runs. A test binary (test_build) also
// keeps the variables of its fakes (PELBUX_EXEC_PATH, PELBUX_RESOLV_*, NK_*, XRAY_STANDIN_*,
// TMPDIR). Before any thread starts.
void reset_environment(bool test_build);

struct Engine {
    std::shared_ptr<headless::LoopMainThread> main_thread;
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<Door> door;
};

// Makes the state directory and the door and builds the application. The error is the exit line.
Result<Engine, std::string> start_engine();

// Runs the start-up jobs, serves until a stop signal, tears down; returns the exit code.
int serve(Engine& engine);

}  // namespace pelbux::engine
