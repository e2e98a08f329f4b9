// Stopping a session and returning the machine to its state before the connect.
#pragma once
#include <chrono>
#include <functional>

#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/desktop_tun/session/routes_dns.hpp"
#include "commands/desktop_tun/session/session_records.hpp"

namespace pelbux::session {

struct TeardownContext {
    CommandRunner* runner = &system_runner();
    DnsFiles dns = system_dns_files();
    // Empties the process-wide diagnosis snapshot and manual rung slots (the ladder code's).
    std::function<void()> clear_diagnosis_slots = {};
    // A rebuild holding the lock longer than this many whole seconds is not waited for.
    int64_t rebuild_wait_seconds = 5;
    std::chrono::milliseconds rebuild_poll{50};
    // How long the supervisor thread is waited for (it notices the cleared flag within a second
    // unless a long step is under way); one still running after it ends on its own.
    int64_t supervisor_wait_ms = 3000;
};

// Never fails; reports nothing apart from the command runner's technical lines.
void teardown_full_tunnel(const TunnelSession& session, const TeardownContext& ctx = {});
// Clears keep_running, then releases the cells in their order.
void drop_tunnel_session(TunnelSession& session);
// The blocking-pool job: teardown, then drop.
void teardown_task(TunnelSession session, const TeardownContext& ctx = {});

}  // namespace pelbux::session
