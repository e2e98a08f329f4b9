// The two orderings the engine keeps between its jobs: bring-ups and teardowns never run at the
// same time, and a connect waits for the start-up clean-up so that the clean-up never removes a
// fresh session's routes.
#pragma once
#include <mutex>

#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/desktop_tun/session/routes_dns.hpp"

namespace pelbux::session {

// Held around the body of every bring-up and teardown. Recursive: a connect that was cancelled
// tears its own session down inside its hold, so that no other bring-up comes in between.
std::recursive_mutex& engine_transition_lock();

// Called where the start-up clean-up job is handed to the blocking pool, before it can run.
void startup_cleanup_scheduled();
// The job itself: cleanup_tun_leftovers, then lets waiting connects go on.
void run_startup_cleanup(CommandRunner& runner, const DnsFiles& files);
// Lets waiting connects go on without a clean-up (a copy that does not own the machine's tunnel).
void skip_startup_cleanup();
// Returns once a scheduled clean-up has finished (at once when none was scheduled).
void await_startup_cleanup();

}  // namespace pelbux::session
