// The verdict of one endpoint or rung check: Ok with the milliseconds the check took, or one of
// four failures. The same codes and names travel in core events, the rung map and the
// diagnostics report.
#pragma once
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
// The code as a verdict kind; none past Reset.
std::optional<VerdictCode> verdict_code_from(uint32_t code);
// "Ok", "HandshakeOnly", "Realcert", "Timeout", "Reset".
std::string_view verdict_name(VerdictCode code);
std::optional<VerdictCode> verdict_code_named(std::string_view name);
// Higher is worse: Ok 0, HandshakeOnly 1, Timeout 2, Reset 3, Realcert 4.
uint8_t verdict_severity(VerdictCode code);

}  // namespace pelbux::ladder
