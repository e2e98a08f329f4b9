// One tunnel per machine. The single-instance guard is per desktop session, but the device, the
// routing table, the mark and the resolver file are the machine's: a second root copy started
// from another session must neither clean up nor connect. The real engine takes an exclusive
// flock on engine.lock in the root-only run directory before its start-up clean-up and holds it
// until the process ends.
#pragma once
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace pelbux::session {

inline constexpr std::string_view kEngineLockName = "engine.lock";

// Takes the lock in dir (checked as a root-only directory) without waiting. The open descriptor
// holds it; closing it releases. The error names the reason ("занят другой копией" when another
// process holds it).
Result<int, std::string> take_engine_lock(const std::string& dir);

// The process's lock in the run directory: tried once, by root only, then kept for the life of
// the process. Later calls give the first answer.
Result<void, std::string> hold_engine_lock();

}  // namespace pelbux::session
