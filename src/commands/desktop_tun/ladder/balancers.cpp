/*
 * Moves a running core's balancers to another rung by running the core program's `api bo` command
 * against its socket. A rung number becomes outbound tags, the tags become ordered balancer and
 * tag pairs, and each pair costs one command. If a command fails partway, the tags of the current
 * rung are applied again.
 */
#include "commands/desktop_tun/ladder/balancers.hpp"

namespace pelbux::ladder {

// Rung 2 gives main "rung-2" and, with voice outbounds, voice "voice-rung-2"; local_exit reuses
// main's tag and needs both exit flags.
RungTags rung_tags(size_t rung, bool voice_outbounds, bool exit_off, bool exit_in_config) {
    const std::string n = std::to_string(rung);
    RungTags tags;
    tags.main = "rung-" + n;
    if (voice_outbounds) tags.voice = "voice-rung-" + n;
    if (exit_off && exit_in_config) tags.local_exit = "rung-" + n;
    return tags;
}

// An unset tag yields no pair, so its balancer gets no command; main comes first.
std::vector<std::pair<std::string, std::string>> list_balancer_targets(const RungTags& tags) {
    std::vector<std::pair<std::string, std::string>> out{{"bal-main", tags.main}};
    if (tags.voice) out.emplace_back("bal-voice", *tags.voice);
    if (tags.local_exit) out.emplace_back("bal-noloc", *tags.local_exit);
    return out;
}

Result<void, DesktopError> build_balancer_override(session::CommandRunner& runner,
                                                   const std::string& program,
                                                   const std::string& dir, const std::string& api_socket,
                                                   const std::string& balancer,
                                                   const std::optional<std::string>& outbound) {
    // Without an outbound, "-r" stands where the tag would.
    session::Command cmd{program,
                         {"api", "bo", "--server=unix://" + api_socket, "-t", "2",
                          "-b", balancer, outbound ? *outbound : std::string("-r")},
                         dir};
    auto ran = session::run_command_logged(runner, cmd);
    if (!ran) return unexpected(std::move(ran).error());
    return {};
}

Result<std::chrono::milliseconds, DesktopError> switch_balancers(
    session::CommandRunner& runner, const std::string& program, const std::string& dir,
    const std::string& api_socket, const RungTags& current, const RungTags& next,
    const std::function<bool()>& may_run) {
    // The steady clock keeps wall-clock changes out of the returned duration.
    const auto start = std::chrono::steady_clock::now();
    // An empty may_run never stops the switch.
    auto stopped = [&] { return may_run && !may_run(); };
    for (const auto& [balancer, tag] : list_balancer_targets(next)) {
        // Asked before each command; stopping here leaves balancers already switched as they are.
        if (stopped())
            return unexpected(DesktopError{"session ended before the balancer switch", std::nullopt,
                                           ErrorKind::ConnectFailed});
        auto done = build_balancer_override(runner, program, dir, api_socket, balancer, tag);
        if (!done) {
            // Covers every pair of current, even those not yet switched; results are dropped so
            // the caller gets the first error.
            for (const auto& [back_balancer, back_tag] : list_balancer_targets(current)) {
                if (stopped()) break;
                (void)build_balancer_override(runner, program, dir, api_socket, back_balancer,
                                              back_tag);
            }
            return unexpected(std::move(done).error());
        }
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

}  // namespace pelbux::ladder
