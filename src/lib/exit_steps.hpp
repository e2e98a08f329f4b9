// The steps every way out of the program takes: stop the session and settle the kill switch for
// a tunnel that is down, and the question a close request asks first. With an engine link (the
// window) they are asked of the engine, which owns the session; without one (the driver, both
// sides in one process) they act on the process's own state.
#pragma once
#include <chrono>

#include "commands/vpn/xray_state.hpp"
#include "shell/core/app_handle.hpp"

namespace pelbux {

// How long an exit step waits for the engine: a teardown restores routes and the resolver,
// which takes seconds at most; an engine that does not answer in this while must not keep the
// window from closing.
inline constexpr std::chrono::seconds kExitStepBudget{30};

// Whether closing the window only hides it: a connected session (no engine: none).
bool session_connected(shell::AppHandle& app);
// Takes the session out and tears it down; connected and connected_server are left alone.
void stop_session_on_quit(shell::AppHandle& app);
void kill_switch_on_quit(shell::AppHandle& app);

// The same two steps on the process's own state (the engine, and the above without a link).
void stop_session_on_quit(XrayState& state);
void kill_switch_on_quit();

}  // namespace pelbux
