// The local address of the interface that carries the default route, which the latency probe
// binds to, learned from `ip` and kept for 5 s in a process-wide slot: the page probes every
// server at once, and one lookup serves them all.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelbux::ping {

inline constexpr int64_t kPrimaryAddressFreshSeconds = 5;

struct PrimaryAddressCache {
    struct Entry {
        std::optional<std::string> address;  // none: the lookup found nothing (cached too)
        int64_t at_ms = 0;                   // monotonic instant of the lookup
    };
    std::mutex mu;
    std::optional<Entry> entry;
};
PrimaryAddressCache& primary_address_cache();

// Milliseconds of the monotonic clock the cache counts in.
int64_t monotonic_ms();

// The cached result while it is less than 5 whole seconds old; the outer nothing means "look
// it up", the inner one a cached "no address".
std::optional<std::optional<std::string>> cached_primary_address(
    int64_t now_ms, PrimaryAddressCache& cache = primary_address_cache());
void store_primary_address(std::optional<std::string> address, int64_t now_ms,
                           PrimaryAddressCache& cache = primary_address_cache());

// The interface of the first default route that is not a tunnel device.
std::optional<std::string> default_route_interface(std::string_view route_output);
// The address of the first "inet" word, without its prefix length.
std::optional<std::string> first_inet_address(std::string_view addr_output);

// Runs the two `ip` commands directly (their output is not logged). Blocking.
std::optional<std::string> detect_primary_address();

}  // namespace pelbux::ping
