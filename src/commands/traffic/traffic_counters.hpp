// Byte counters of a network interface from the kernel's per-interface table, and the answer of
// the traffic command built from them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace pelbux::traffic {

inline constexpr const char* kNetDevPath = "/proc/net/dev";

struct NetDevCounters {
    uint64_t rx = 0;
    uint64_t tx = 0;
};

// Parses the table's text; nothing when the interface has no line or its line does not parse.
std::optional<NetDevCounters> parse_netdev(std::string_view table, std::string_view name);
// Reads the table at path (a failed read gives nothing).
std::optional<NetDevCounters> read_netdev_counters(const std::string& name,
                                                   const std::string& path = kNetDevPath);

// {"rx": n, "tx": n} in this order, or null when the TUN device has no counters.
nlohmann::ordered_json tunnel_traffic_value(const std::string& path = kNetDevPath);

}  // namespace pelbux::traffic
