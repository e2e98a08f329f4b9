/*
 * Works out kill-switch rules as plain data, with no system calls and no state kept between calls.
 * An event and a mode choose Apply, Remove or Keep; an Apply starts with no rules and gets them in
 * the refresh step, which adds the fixed addresses to the caller's. The blocked IPv4 text is the
 * complement of the exempt ranges and allowed addresses: they are sorted, merged, and the gaps
 * between them written out.
 */
#include "commands/firewall/block_rules.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.hpp"
#include "pelbux/xray_settings.hpp"

namespace pelbux {
namespace {

// Inclusive ranges as 64-bit numbers, so that "end + 1" of 255.255.255.255 needs no special case.
struct Range {
    uint64_t start;
    uint64_t end;
};

// The 64-bit parameters keep the shift in range: 224 << 24 would overflow a 32-bit int.
constexpr uint64_t ip(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Never blocked: "this network", private, shared, loopback, link-local, benchmarking, and
// everything from multicast up (the last range reaches the top of the space).
constexpr std::array<Range, 9> kExemptRanges{{
    {ip(0, 0, 0, 0), ip(0, 255, 255, 255)},
    {ip(10, 0, 0, 0), ip(10, 255, 255, 255)},
    {ip(100, 64, 0, 0), ip(100, 127, 255, 255)},
    {ip(127, 0, 0, 0), ip(127, 255, 255, 255)},
    {ip(169, 254, 0, 0), ip(169, 254, 255, 255)},
    {ip(172, 16, 0, 0), ip(172, 31, 255, 255)},
    {ip(192, 168, 0, 0), ip(192, 168, 255, 255)},
    {ip(198, 18, 0, 0), ip(198, 19, 255, 255)},
    {ip(224, 0, 0, 0), ip(255, 255, 255, 255)},
}};

// The public resolvers the tunnel's DNS uses, then the service's own address.
std::vector<uint32_t> always_allowed() {
    std::vector<uint32_t> out{ip(77, 88, 8, 8), ip(77, 88, 8, 1), ip(8, 8, 8, 8), ip(1, 1, 1, 1),
                              ip(8, 8, 4, 4)};
    // The build checks the setting's shape; a value that is still no address exempts nothing.
    if (auto service = text::parse_ipv4_u32(settings::kServiceIpv4)) out.push_back(*service);
    return out;
}

std::string blocked_ipv4_text(const std::vector<uint32_t>& addresses) {
    std::vector<Range> ranges(kExemptRanges.begin(), kExemptRanges.end());
    for (uint32_t a : addresses) ranges.push_back({a, a});
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& x, const Range& y) { return x.start < y.start; });

    std::vector<Range> merged;
    for (const Range& r : ranges) {
        if (!merged.empty() && r.start <= merged.back().end + 1) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }

    std::string out;
    // The lowest address not yet covered. No gap is left to write after the loop, because the last
    // exempt range ends at 255.255.255.255.
    uint64_t lower = 0;
    for (const Range& r : merged) {
        if (r.start > lower) {
            if (!out.empty()) out += ',';
            const uint64_t last = r.start - 1;
            out += text::format_ipv4(static_cast<uint32_t>(lower));
            // A gap of one address is written alone, without a dash.
            if (last != lower) out += '-' + text::format_ipv4(static_cast<uint32_t>(last));
        }
        lower = std::max(lower, r.end + 1);
    }
    return out;
}

}  // namespace

// The allowed addresses open gaps in the IPv4 rules only; the IPv6 pair blocks its whole range
// whatever is passed.
std::vector<FirewallRule> build_block_rules(const std::vector<uint32_t>& addresses) {
    const std::string v4 = blocked_ipv4_text(addresses);
    return {
        {v4, std::string(kRuleOutV4), "out"},
        {v4, std::string(kRuleInV4), "in"},
        {std::string(kGlobalIpv6), std::string(kRuleOutV6), "out"},
        {std::string(kGlobalIpv6), std::string(kRuleInV6), "in"},
    };
}

RulePlan refresh_block_rules(const RulePlan& plan, const std::vector<uint32_t>& allowed) {
    if (plan.kind != RulePlan::Kind::Apply) return plan;
    std::vector<uint32_t> exempt = allowed;
    for (uint32_t a : always_allowed()) {
        // Skips addresses the caller already allowed, so the list stays free of added repeats.
        if (std::find(exempt.begin(), exempt.end(), a) == exempt.end()) exempt.push_back(a);
    }
    return RulePlan::apply(build_block_rules(exempt));
}

std::optional<KillSwitchEvent> parse_kill_switch_event(std::string_view text) {
    static constexpr std::pair<std::string_view, KillSwitchEvent> kNames[] = {
        {"set_mode", KillSwitchEvent::SetMode},       {"tunnel_up", KillSwitchEvent::TunnelUp},
        {"tunnel_down", KillSwitchEvent::TunnelDown}, {"restore", KillSwitchEvent::Restore},
        {"quit", KillSwitchEvent::Quit},
    };
    for (const auto& [name, event] : kNames) {
        if (name == text) return event;
    }
    return std::nullopt;
}

RulePlan kill_switch_plan(KillSwitchEvent event, KillSwitchMode mode, bool tunnel_up,
                          const std::vector<uint32_t>& allowed) {
    const bool lockdown = mode == KillSwitchMode::Lockdown;
    RulePlan plan;
    switch (event) {
        case KillSwitchEvent::SetMode:
            // Standard blocks only while the tunnel is up, so choosing it with the tunnel down
            // gives Remove. The empty list is filled by the refresh at the end.
            plan = (lockdown || (mode == KillSwitchMode::Standard && tunnel_up)) ? RulePlan::apply({})
                                                                                 : RulePlan::remove();
            break;
        case KillSwitchEvent::TunnelUp:
            plan = mode == KillSwitchMode::Off ? RulePlan::keep() : RulePlan::apply({});
            break;
        case KillSwitchEvent::TunnelDown:
        case KillSwitchEvent::Quit:
            // In lockdown the rules outlive the tunnel and the program.
            plan = lockdown ? RulePlan::keep() : RulePlan::remove();
            break;
        case KillSwitchEvent::Restore:
            // Standard gives Remove here even if tunnel_up is true; its rules come back with the
            // next TunnelUp.
            plan = lockdown ? RulePlan::apply({}) : RulePlan::remove();
            break;
    }
    return refresh_block_rules(plan, allowed);
}

}  // namespace pelbux
