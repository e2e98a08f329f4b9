// The verdict of one endpoint or rung check: Ok with the milliseconds the check took, or one of
// four failures. The same codes and names travel in core events, the rung map and the
// diagnostics report.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelbux::ladder {

// Milliseconds of a check; wide enough that adding a margin to any measurement never wraps.
__extension__ typedef unsigned __int128 ProbeMs;

enum class VerdictCode : uint8_t { Ok = 0, HandshakeOnly = 1, Realcert = 2, Timeout = 3, Reset = 4 };

struct ProbeVerdict {
    VerdictCode code = VerdictCode::Timeout;
    ProbeMs ms = 0;  // meaningful for Ok only

    static ProbeVerdict ok(ProbeMs ms) { return {VerdictCode::Ok, ms}; }
    static ProbeVerdict of(VerdictCode c) { return {c, 0}; }
    bool is_ok() const { return code == VerdictCode::Ok; }
    // Two failures of one kind are the same verdict whatever their leftover measurement.
    bool operator==(const ProbeVerdict& o) const {
        return code == o.code && (code != VerdictCode::Ok || ms == o.ms);
    }
};

inline constexpr uint32_t kVerdictCodeCount = 5;

inline uint32_t verdict_code(const ProbeVerdict& v) {
    return static_cast<uint32_t>(v.code);
}
inline constexpr std::array<std::string_view, kVerdictCodeCount> kVerdictNames = {
    "Ok", "HandshakeOnly", "Realcert", "Timeout", "Reset"};
// Indexed by code: a substituted certificate is worse than any network failure.
inline constexpr std::array<uint8_t, kVerdictCodeCount> kVerdictSeverity = {0, 1, 4, 2, 3};

// The code as a verdict kind; none past Reset.
inline std::optional<VerdictCode> verdict_code_from(uint32_t code) {
    if (code >= kVerdictCodeCount) return std::nullopt;
    return static_cast<VerdictCode>(code);
}
// "Ok", "HandshakeOnly", "Realcert", "Timeout", "Reset".
inline std::string_view verdict_name(VerdictCode code) {
    return kVerdictNames[static_cast<size_t>(code)];
}
inline std::optional<VerdictCode> verdict_code_named(std::string_view name) {
    for (uint32_t i = 0; i < kVerdictCodeCount; ++i)
        if (kVerdictNames[i] == name) return static_cast<VerdictCode>(i);
    return std::nullopt;
}
// Higher is worse: Ok 0, HandshakeOnly 1, Timeout 2, Reset 3, Realcert 4.
inline uint8_t verdict_severity(VerdictCode code) {
    return kVerdictSeverity[static_cast<size_t>(code)];
}

}  // namespace pelbux::ladder
