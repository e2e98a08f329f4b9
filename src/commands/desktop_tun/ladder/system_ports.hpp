// The supervisor's ports over a live session: the session's own core, uplink, commands, TUN
// counters, rebuild, route undo and pre-flight scan, and the application's event emitter.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/ladder/supervisor_ports.hpp"
#include "commands/desktop_tun/session/rebuild.hpp"

namespace pelbux::supervisor {

struct LiveSession {
    session::RebuildParts parts;
    // The runner, the resolver files and the configuration resolver of the session; the
    // address test is the ports' own.
    session::RebuildEnv env;
    // The rescan; empty: the real scan (through env.resolver when that is set).
    std::function<ladder::PreflightResults(const std::vector<config::PreflightNode>&)> preflight;
};

std::shared_ptr<SystemPorts> live_system_ports(LiveSession session);

// Events through `emit`; its failures (exceptions) are dropped.
std::shared_ptr<EventPort> emitter_events(
    std::function<void(const std::string&, const nlohmann::json&)> emit);

}  // namespace pelbux::supervisor
