// Pointing the core's balancers at a rung through its API command, without a restart.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/desktop_tun/session/command_runner.hpp"
#include "common/result.hpp"

namespace pelbux::ladder {

// The outbound tags of one rung: always "rung-N"; "voice-rung-N" when the configuration has
// voice outbounds; "rung-N" for the local-exit balancer when the local exit is out of use and
// its balancer is in the running configuration.
struct RungTags {
    std::string main;
    std::optional<std::string> voice;
    std::optional<std::string> local_exit;
};
RungTags rung_tags(size_t rung, bool voice_outbounds, bool exit_off, bool exit_in_config);

// (balancer, outbound tag): "bal-main", then "bal-voice" and "bal-noloc" when their tags exist.
std::vector<std::pair<std::string, std::string>> list_balancer_targets(const RungTags& tags);

// PROGRAM api bo --server=unix://API_SOCKET -t 2 -b BALANCER (OUTBOUND | -r), run in dir.
Result<void, DesktopError> build_balancer_override(session::CommandRunner& runner,
                                                   const std::string& program,
                                                   const std::string& dir, const std::string& api_socket,
                                                   const std::string& balancer,
                                                   const std::optional<std::string>& outbound);

// Every balancer target of `next` in order; at the first failure the targets of `current` are
// put back (their failures ignored) and that failure is the answer. The time it took otherwise.
// When `may_run` is given it is asked before every command; once it says no, nothing more runs
// (not even the putting back) and the answer is a failure.
Result<std::chrono::milliseconds, DesktopError> switch_balancers(
    session::CommandRunner& runner, const std::string& program, const std::string& dir,
    const std::string& api_socket, const RungTags& current, const RungTags& next,
    const std::function<bool()>& may_run = {});

}  // namespace pelbux::ladder
