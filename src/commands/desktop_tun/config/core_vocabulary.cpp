/*
 * Maps the core's enum values to their names, and diagnosis names back to values. Each enum has a
 * table of its own whose positions are the enum's numeric codes, so a name is found by plain
 * indexing. The order here must therefore follow the enumerators in the header: swapping two
 * entries would still compile and would silently misname both values.
 */
#include "commands/desktop_tun/config/core_vocabulary.hpp"

#include <array>

namespace pelbux::ladder {
namespace {

constexpr std::array<std::string_view, 3> kStates = {"Clean", "Interfered", "Dead"};
constexpr std::array<std::string_view, 7> kDiagnoses = {
    "Clean", "TlsSubstitution", "ContentReset", "VolumeThrottle", "DnsBroken", "EntryFreeze",
    "Unknown"};
constexpr std::array<std::string_view, 6> kStrategies = {"Hold",    "SwitchTo", "EnableBypass",
                                                         "Rebuild", "Wait",     "GiveUp"};
constexpr std::array<std::string_view, 3> kTerminals = {"SwitchingIsFutile", "NoUplink",
                                                        "AllRungsDead"};
constexpr std::array<std::string_view, 3> kClasses = {"Quality", "Failure", "Escape"};
// The declared size must grow with the enum. Too many names fail to compile, but too few leave
// empty names at the end of the table.
constexpr std::array<std::string_view, 27> kReasons = {
    "NoEvidenceYet",       "ChannelClean",        "StreamTearing",      "StreamTearingPersists",
    "StuckTooLong",        "LossWindowsPending",  "NetworkGone",        "UplinkRebuild",
    "DnsSettling",         "ProviderIntercepts",  "MitmEscape",         "ContentResetPending",
    "ContentResetSwitch",  "ContentResetFutile",  "ThrottlePending",    "ThrottleSwitch",
    "ThrottleNoTarget",    "SwitchBrake",         "TrafficVeto",        "PlannedReturn",
    "PathSilent",          "PathSilentNoTarget",  "EntryFreezePending", "EntryFreezeSwitch",
    "EntryFreezeNoTarget", "NoOptionsLeft",       "BlackHole"};
constexpr std::array<std::string_view, 17> kFacts = {
    "From",       "Rungs",       "Candidates", "Attempts", "Timeouts", "Resets",
    "Pct",        "Windows",     "VolumeFails", "VolumeBytes", "DnsFails", "Switches",
    "Seconds",    "Minutes",     "Bytes",      "Dials",    "Stalls"};

template <class E, size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
    // The index is not range-checked, so v must be one of the declared enumerators, not an
    // arbitrary byte cast to the enum.
    return names[static_cast<size_t>(v)];
}

}  // namespace

std::string_view name_of(CoreState v) { return pick(kStates, v); }
std::string_view name_of(CoreDiagnosis v) { return pick(kDiagnoses, v); }
std::string_view name_of(CoreStrategyKind v) { return pick(kStrategies, v); }
std::string_view name_of(CoreTerminal v) { return pick(kTerminals, v); }
std::string_view name_of(SwitchClass v) { return pick(kClasses, v); }
std::string_view name_of(CoreReason v) { return pick(kReasons, v); }
std::string_view name_of(CoreFact v) { return pick(kFacts, v); }

// Scans the same table that name_of reads, so the two are inverses: "EntryFreeze" sits at index 5
// and yields code 5. The match is case-sensitive. The name "Unknown" yields a real diagnosis,
// which differs from the empty result for a name not in the table.
std::optional<CoreDiagnosis> parse_core_diagnosis(std::string_view name) {
    for (size_t i = 0; i < kDiagnoses.size(); ++i) {
        if (kDiagnoses[i] == name) return static_cast<CoreDiagnosis>(i);
    }
    return std::nullopt;
}

}  // namespace pelbux::ladder
