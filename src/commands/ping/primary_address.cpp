/*
 * Finds the local IPv4 address by parsing the output of two `ip` runs: the default routes name a
 * device, and that device's address list gives the address. Detection does not touch the cache; a
 * caller asks the cache first and, on a miss, detects and stores the result with a monotonic_ms
 * time. The mutex covers just the slot access and not the lookup, so callers that miss together
 * may each run one.
 */
#include "commands/ping/primary_address.hpp"

#include <chrono>

#include "commands/desktop_tun/session/lower_text.hpp"
#include "commands/desktop_tun/session/uplink.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace pelbux::ping {
namespace {

std::optional<std::string> run_ip(std::vector<std::string> args) {
    process::SpawnOptions opts;
    opts.argv.push_back("ip");
    for (auto& a : args) opts.argv.push_back(std::move(a));
    auto ran = process::run(opts, std::chrono::seconds(10));
    // Output of a run that failed or hit the 10 s limit is dropped whole, so a cut-off table is
    // not parsed.
    if (!ran || !ran->status.success() || ran->timed_out) return std::nullopt;
    return std::move(ran->out);
}

}  // namespace

// The object is never destroyed, so a thread still running at process exit can lock its mutex.
PrimaryAddressCache& primary_address_cache() {
    static PrimaryAddressCache* const cache = new PrimaryAddressCache();  // leaked on purpose
    return *cache;
}

int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::optional<std::optional<std::string>> cached_primary_address(int64_t now_ms,
                                                                 PrimaryAddressCache& cache) {
    std::lock_guard lk(cache.mu);
    if (!cache.entry) return std::nullopt;
    // Division rounds down: an age of 4999 ms counts as 4 and is fresh, 5000 ms is stale. An entry
    // newer than now_ms also counts as stale, which can happen when another caller stores after
    // this one read the clock.
    const int64_t age_s = (now_ms - cache.entry->at_ms) / 1000;
    if (now_ms < cache.entry->at_ms || age_s >= kPrimaryAddressFreshSeconds) return std::nullopt;
    return cache.entry->address;
}

void store_primary_address(std::optional<std::string> address, int64_t now_ms,
                           PrimaryAddressCache& cache) {
    std::lock_guard lk(cache.mu);
    cache.entry = PrimaryAddressCache::Entry{std::move(address), now_ms};
}

std::optional<std::string> default_route_interface(std::string_view route_output) {
    const std::string text = text::sanitize_utf8(route_output);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // The tunnel's own routes must not make the probe bind to the tunnel.
        const std::string lower = session::to_lower_unicode(line);
        // These are prefix matches on the device name: "dev tun" also skips tun0 and tun1. The
        // lower-case copy serves this test alone; the returned name keeps its case.
        if (lower.find("dev pelbux0") != std::string::npos ||
            lower.find("dev tun") != std::string::npos ||
            lower.find("dev wintun") != std::string::npos) {
            continue;
        }
        const auto words = session::split_words(std::string(line));
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] == "dev") return words[i + 1];
        }
    }
    return std::nullopt;
}

std::optional<std::string> first_inet_address(std::string_view addr_output) {
    const auto words = session::split_words(std::string(addr_output));
    for (size_t i = 0; i < words.size(); ++i) {
        // Whole words are compared, so "inet6" does not match.
        if (words[i] != "inet") continue;
        if (i + 1 >= words.size()) return std::nullopt;
        return words[i + 1].substr(0, words[i + 1].find('/'));
    }
    return std::nullopt;
}

std::optional<std::string> detect_primary_address() {
    auto routes = run_ip({"-4", "route", "show", "default"});
    if (!routes) return std::nullopt;
    auto device = default_route_interface(*routes);
    if (!device) return std::nullopt;
    auto addrs = run_ip({"-o", "-4", "addr", "show", "dev", *device});
    if (!addrs) return std::nullopt;
    return first_inet_address(text::sanitize_utf8(*addrs));
}

}  // namespace pelbux::ping
