// The TLS client fingerprint of a session: one of ten client-hello names, chosen per day from the
// main server's name so that a path sees one stable fingerprint per day.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelbux::config {

inline constexpr std::array<std::string_view, 10> kFingerprintNames = {
    "hellochrome_120", "hellochrome_131", "hellofirefox_105", "hellofirefox_120",
    "helloedge_106",   "helloios_13",     "helloios_14",      "hellosafari_16_0",
    "hello360_11_0",   "helloqq_11_1"};

struct TlsFingerprint {
    std::string fingerprint;
    // The previous day's name, only on a day on which the name changed.
    std::optional<std::string> canary;
    // The emergency profile: the configuration then carries the fallback hellos below in place
    // of the day's name.
    bool off = false;

    bool operator==(const TlsFingerprint&) const = default;
};

// The "fingerprint" texts of the two stream forms. The core reads an empty text as Chrome's
// hello, not as Go's own, so the emergency profile names Go's hello ("unsafe") in the TLS form;
// REALITY refuses Go's hello at load, so it gets a randomized browser hello there.
struct FingerprintTexts {
    std::string tls;
    std::string reality;

    // The same hello name in both forms.
    static FingerprintTexts same(std::string_view name) { return {std::string(name), std::string(name)}; }
    bool operator==(const FingerprintTexts&) const = default;
};
inline constexpr std::string_view kEmergencyTlsHello = "unsafe";
inline constexpr std::string_view kEmergencyRealityHello = "randomized";
FingerprintTexts fingerprint_texts(const TlsFingerprint& fp);

// The day rule for `name` at `wall_ms` milliseconds since the Unix epoch (negative: before it).
TlsFingerprint fingerprint_of_the_day(std::string_view name, int64_t wall_ms);
// The same at the process clock's current wall time.
TlsFingerprint fingerprint_of_the_day(std::string_view name);

// The name the day rule hashes: mainServer.serverName when it is a non-empty text, else the
// server domain of the connect request (even when empty).
std::string fingerprint_name(const nlohmann::json& doc, std::string_view server_domain);

}  // namespace pelbux::config
