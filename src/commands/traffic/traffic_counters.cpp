/*
 * Turns one interface's line of the kernel table into a pair of byte counts and then into JSON.
 * Data runs from read_netdev_counters through parse_netdev to tunnel_traffic_value. An unreadable
 * file, an absent interface and a malformed line all end as the same null, so the page cannot tell
 * them apart.
 */
#include "commands/traffic/traffic_counters.hpp"

#include <vector>

#include "commands/desktop_tun/session/uplink.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace pelbux::traffic {
namespace {

// Decimal, an optional leading "+", nothing else, within 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With v at
        // 1844674407370955161, a last digit of 5 still fits and gives UINT64_MAX, while 6 is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Runs of white space count as one separator, so column padding yields no empty fields.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    while (i < s.size()) {
        while (i < s.size() && space(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<NetDevCounters> parse_netdev(std::string_view table, std::string_view name) {
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        std::string_view line = table.substr(start, end - start);
        start = end + 1;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The whole trimmed name must match, so "tun1" does not pick up the line of "tun10".
        if (text::trim(line.substr(0, colon)) != name) continue;
        // Splitting starts after the colon because a counter may follow it without a space, as in
        // "eth0:123".
        auto f = fields(line.substr(colon + 1));
        if (f.size() < 9) return std::nullopt;
        auto rx = parse_u64(f[0]);
        // Eight receive columns come first, so field 0 is bytes received and field 8 bytes sent;
        // hence the minimum of nine.
        auto tx = parse_u64(f[8]);
        if (!rx || !tx) return std::nullopt;
        return NetDevCounters{*rx, *tx};
    }
    return std::nullopt;
}

std::optional<NetDevCounters> read_netdev_counters(const std::string& name,
                                                   const std::string& path) {
    auto table = files::read_file(path);
    if (!table) return std::nullopt;
    return parse_netdev(*table, name);
}

nlohmann::ordered_json tunnel_traffic_value(const std::string& path) {
    auto c = read_netdev_counters(session::tun_device_name(), path);
    if (!c) return nullptr;
    nlohmann::ordered_json out;
    out["rx"] = c->rx;
    out["tx"] = c->tx;
    return out;
}

}  // namespace pelbux::traffic
