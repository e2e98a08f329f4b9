// The page's four kill-switch commands. Each body runs on the blocking pool and holds the
// kill-switch lock while it reads, changes and saves the state, host lookups included, so state
// changes run strictly one after another.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "commands/desktop_tun/session/uplink.hpp"
#include "commands/firewall/block_rules.hpp"
#include "commands/firewall/kill_switch_state.hpp"
#include "commands/vpn/xray_state.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/call.hpp"

namespace pelbux {

// The newest servers the kill switch keeps (the page sends at most this many hosts at once).
inline constexpr size_t kKillSwitchHostsCap = 32;
inline constexpr size_t kKillSwitchAllowedCap = 64;
// Port asked of the resolver with each host name, as the servers are reached over TLS.
inline constexpr uint16_t kKillSwitchLookupPort = 443;

// Failure details of a body that could not run to completion.
inline constexpr std::string_view kKsDetailStatus = "статус KS: ";
inline constexpr std::string_view kKsDetailSetMode = "смена режима KS: ";
inline constexpr std::string_view kKsDetailTunnelUp = "включение правил KS: ";
inline constexpr std::string_view kKsDetailTunnelDown = "снятие правил KS: ";

// The user's text for a kill-switch failure; the detail goes to the technical log.
std::string kill_switch_user_error(std::string_view detail);

// The bodies over a locked state. Each returns the plan it worked out (the commands discard it).
// A mode whose file could not be written is not taken: the state keeps the old one, as the
// file does, and the cause is answered.
Result<RulePlan, std::string> kill_switch_set_mode(KillSwitchState& state, KillSwitchMode mode);
RulePlan kill_switch_tunnel_up(KillSwitchState& state, const std::vector<std::string>& given,
                               const session::HostResolver& resolver);
RulePlan kill_switch_tunnel_down(KillSwitchState& state);

// The commands.
asio::awaitable<shell::Answer> ks_get_mode(shell::AppHandle& app);
asio::awaitable<shell::Answer> ks_set_mode(shell::AppHandle& app, std::shared_ptr<XrayState> state,
                                           std::string mode);
asio::awaitable<shell::Answer> ks_tunnel_up(shell::AppHandle& app, std::vector<std::string> hosts);
asio::awaitable<shell::Answer> ks_tunnel_down(shell::AppHandle& app);

}  // namespace pelbux
