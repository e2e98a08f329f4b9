// The diagnosis core's vocabulary. Each value has an 8-bit code and a variant name; the name is
// its only text form (log lines, the diagnostics report, the network hint of the connect
// configuration).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pelbux::ladder {

enum class CoreState : uint8_t { Clean = 0, Interfered = 1, Dead = 2 };

enum class CoreDiagnosis : uint8_t {
    Clean = 0,
    TlsSubstitution = 1,
    ContentReset = 2,
    VolumeThrottle = 3,
    DnsBroken = 4,
    EntryFreeze = 5,
    Unknown = 6
};

// The kind of a strategy, without its payload.
enum class CoreStrategyKind : uint8_t {
    Hold = 0,
    SwitchTo = 1,
    EnableBypass = 2,
    Rebuild = 3,
    Wait = 4,
    GiveUp = 5
};

enum class CoreTerminal : uint8_t { SwitchingIsFutile = 0, NoUplink = 1, AllRungsDead = 2 };

enum class SwitchClass : uint8_t { Quality = 0, Failure = 1, Escape = 2 };

enum class CoreReason : uint8_t {
    NoEvidenceYet = 0,
    ChannelClean = 1,
    StreamTearing = 2,
    StreamTearingPersists = 3,
    StuckTooLong = 4,
    LossWindowsPending = 5,
    NetworkGone = 6,
    UplinkRebuild = 7,
    DnsSettling = 8,
    ProviderIntercepts = 9,
    MitmEscape = 10,
    ContentResetPending = 11,
    ContentResetSwitch = 12,
    ContentResetFutile = 13,
    ThrottlePending = 14,
    ThrottleSwitch = 15,
    ThrottleNoTarget = 16,
    SwitchBrake = 17,
    TrafficVeto = 18,
    PlannedReturn = 19,
    PathSilent = 20,
    PathSilentNoTarget = 21,
    EntryFreezePending = 22,
    EntryFreezeSwitch = 23,
    EntryFreezeNoTarget = 24,
    NoOptionsLeft = 25,
    BlackHole = 26
};

enum class CoreFact : uint8_t {
    From = 0,
    Rungs = 1,
    Candidates = 2,
    Attempts = 3,
    Timeouts = 4,
    Resets = 5,
    Pct = 6,
    Windows = 7,
    VolumeFails = 8,
    VolumeBytes = 9,
    DnsFails = 10,
    Switches = 11,
    Seconds = 12,
    Minutes = 13,
    Bytes = 14,
    Dials = 15,
    Stalls = 16
};

std::string_view name_of(CoreState v);
std::string_view name_of(CoreDiagnosis v);
std::string_view name_of(CoreStrategyKind v);
std::string_view name_of(CoreTerminal v);
std::string_view name_of(SwitchClass v);
std::string_view name_of(CoreReason v);
std::string_view name_of(CoreFact v);

// The diagnosis with this exact variant name, else none.
std::optional<CoreDiagnosis> parse_core_diagnosis(std::string_view name);

// The connect configuration's hint about the network: the rung order it suggests and the diagnosis
// it expects. The rung map reads it; the diagnosis core takes it as evidence.
struct NetworkHint {
    std::vector<uint8_t> rung_order;
    std::optional<CoreDiagnosis> expected;
};

}  // namespace pelbux::ladder
