/*
 * Maps verdict codes to and from their numbers and names and ranks them by severity, through two
 * constant tables indexed by the code's numeric value.
 */
#include "commands/desktop_tun/ladder/probe_verdict.hpp"

#include <array>

namespace pelbux::ladder {
namespace {

// The order must follow the VerdictCode enumerators, since lookups in both directions use the
// index as the code: "Timeout" at index 3 is VerdictCode::Timeout.
constexpr std::array<std::string_view, kVerdictCodeCount> kNames = {
    "Ok", "HandshakeOnly", "Realcert", "Timeout", "Reset"};
// Indexed by code: a substituted certificate is worse than any network failure.
constexpr std::array<uint8_t, kVerdictCodeCount> kSeverity = {0, 1, 4, 2, 3};

}  // namespace

std::optional<VerdictCode> verdict_code_from(uint32_t code) {
    if (code >= kVerdictCodeCount) return std::nullopt;
    return static_cast<VerdictCode>(code);
}

std::string_view verdict_name(VerdictCode code) {
    return kNames[static_cast<size_t>(code)];
}

std::optional<VerdictCode> verdict_code_named(std::string_view name) {
    for (uint32_t i = 0; i < kVerdictCodeCount; ++i) {
        if (kNames[i] == name) return static_cast<VerdictCode>(i);
    }
    return std::nullopt;
}

uint8_t verdict_severity(VerdictCode code) {
    return kSeverity[static_cast<size_t>(code)];
}

}  // namespace pelbux::ladder
