/*
 * Picks a session's TLS hello name by mixing a hash of the server name with the number of the day,
 * with no stored state. The same name and day always give the same choice, and the previous day's
 * choice can be recomputed at will to fill the canary. The result depends on the order and length
 * of kFingerprintNames, so changing either reshuffles the choices.
 */
#include "commands/desktop_tun/config/fingerprint.hpp"

#include "commands/desktop_tun/config/connect_config.hpp"
#include "common/clock.hpp"
#include "common/json_read.hpp"

namespace pelbux::config {
namespace {

constexpr uint64_t kDayMs = 86'400'000;
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kGoldenNeg = 0x61C8864680B583EBULL;  // 2^64 - kGolden: one day back

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 0xCBF29CE484222325ULL;
    for (char c : s) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits of the
        // hash.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001B3ULL;
    }
    return h;
}

std::string_view pick(uint64_t h, uint64_t mix) {
    const uint64_t x = h ^ mix;
    // Folds the high half into the low half, so that both influence the remainder.
    const uint64_t y = x ^ (x >> 32);
    return kFingerprintNames[y % kFingerprintNames.size()];
}

}  // namespace

TlsFingerprint fingerprint_of_the_day(std::string_view name, int64_t wall_ms) {
    const uint64_t day = wall_ms < 0 ? 0 : static_cast<uint64_t>(wall_ms) / kDayMs;
    const uint64_t mix = wall_ms < 0 ? 0 : day * kGolden;
    const uint64_t h = fnv1a(name);
    TlsFingerprint fp;
    fp.fingerprint = std::string(pick(h, mix));
    // Adding 2^64 - kGolden wraps to (day - 1) * kGolden: at 172,800,000 ms the day is 2, and this
    // mix is that of day 1.
    std::string_view yesterday = pick(h, mix + kGoldenNeg);
    if (yesterday != fp.fingerprint) fp.canary = std::string(yesterday);
    return fp;
}

TlsFingerprint fingerprint_of_the_day(std::string_view name) {
    return fingerprint_of_the_day(name, clock().wall_seconds() * 1000);
}

FingerprintTexts fingerprint_texts(const TlsFingerprint& fp) {
    if (fp.off) return {std::string(kEmergencyTlsHello), std::string(kEmergencyRealityHello)};
    return FingerprintTexts::same(fp.fingerprint);
}

std::string fingerprint_name(const nlohmann::json& doc, std::string_view server_domain) {
    if (const auto* main = json_read::get_object(doc, "mainServer")) {
        if (auto name = read_nonempty_string(*main, "serverName")) return *name;
    }
    return std::string(server_domain);
}

}  // namespace pelbux::config
