// What the firewall should hold after a kill-switch change: four block rules that stop IPv4
// traffic to and from every public address except the allowed servers and a few fixed
// addresses, and all global IPv6 traffic; or no rules; or no change. On this platform the plan
// is worked out and then discarded: no firewall is driven.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/firewall/kill_switch_mode.hpp"

namespace pelbux {

struct FirewallRule {
    std::string remote;     // comma-separated dotted addresses and "a-b" ranges, or "2000::/3"
    std::string name;       // one of the four kRule* names
    std::string direction;  // "out" or "in"

    bool operator==(const FirewallRule&) const = default;
};

inline constexpr std::string_view kRuleOutV4 = "PELBUX-KS Block Out v4";
inline constexpr std::string_view kRuleInV4 = "PELBUX-KS Block In v4";
inline constexpr std::string_view kRuleOutV6 = "PELBUX-KS Block Out v6";
inline constexpr std::string_view kRuleInV6 = "PELBUX-KS Block In v6";
inline constexpr std::string_view kGlobalIpv6 = "2000::/3";

struct RulePlan {
    enum class Kind { Apply, Remove, Keep };
    Kind kind = Kind::Keep;
    std::vector<FirewallRule> rules;  // Apply only: the rules exactly as they should be present

    static RulePlan apply(std::vector<FirewallRule> rules) { return {Kind::Apply, std::move(rules)}; }
    static RulePlan remove() { return {Kind::Remove, {}}; }
    static RulePlan keep() { return {Kind::Keep, {}}; }

    bool operator==(const RulePlan&) const = default;
};

// The four rules for addresses (host byte order) as allowed addresses.
std::vector<FirewallRule> build_block_rules(const std::vector<uint32_t>& addresses);

// An Apply becomes a fresh Apply over allowed plus the always-allowed addresses (its incoming
// rules are dropped); Remove and Keep come back unchanged. Every caller that wants Apply ends
// here, so a final Apply never blocks the public resolvers or the service's own address.
RulePlan refresh_block_rules(const RulePlan& plan, const std::vector<uint32_t>& allowed);

// The state changes that work out a plan.
enum class KillSwitchEvent { SetMode, TunnelUp, TunnelDown, Restore, Quit };

std::optional<KillSwitchEvent> parse_kill_switch_event(std::string_view text);

// The one choice of plan for every change, given the state as the change leaves it (tunnel_up
// only matters for SetMode); ends with refresh_block_rules.
RulePlan kill_switch_plan(KillSwitchEvent event, KillSwitchMode mode, bool tunnel_up,
                          const std::vector<uint32_t>& allowed);

}  // namespace pelbux
