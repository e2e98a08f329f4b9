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
// which takes seconds at most, and a connect under way takes down what it had made; an engine
// that does not answer in this while must not keep the window from closing.
inline constexpr std::chrono::seconds kExitStepBudget{60};
// The state query an exit asks first is answered at once by an engine that works.
inline constexpr std::chrono::seconds kExitQueryBudget{10};

// Whether closing the window only hides it: the commands' connected flag (true from a connect's
// success to a disconnect), not whether the session's core runs this moment, so that a close
// while a crashed core is being rebuilt does not end a session that heals.
bool session_connected(shell::AppHandle& app);
// The exit's two steps, when anything is connected, connecting or running: the session stopped
// (a connect under way cancelled, and what it made taken down), then the kill switch settled
// for a tunnel that is down. With nothing of the kind there is nothing to stop, no disconnect
// request is logged and the kill switch is left as it is.
void quit_steps(shell::AppHandle& app);

// The same two steps on the process's own state (the engine, and the above without a link).
// The stop empties the session slot (cancelling the connects under way), tears the session down
// on the calling thread and waits for the cancelled connects to end; connected and
// connected_server are left alone.
void stop_session_on_quit(XrayState& state);
void kill_switch_on_quit();

}  // namespace pelbux
