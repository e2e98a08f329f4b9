// The verdict history: a new entry only when kind, state, reason or diagnoses change, and never
// more than the newest 60.
#include <gtest/gtest.h>

#include "commands/desktop_tun/ladder/core_assess.hpp"
#include "commands/desktop_tun/ladder/diagnostics_snapshot.hpp"

namespace pelbux::ladder {
namespace {

// Repeats are judged against the newest entry only in kind, state, reason and diagnoses, so
// alternating two verdicts makes each round count as new.
TEST(CoreHistory, KeepsTheNewestSixtyDistinctVerdicts) {
    DiagnosisCore core = new_core();
    core_feed(core, 0, SwitchDone{0});
    core_feed(core, 0, ProbeOutcome{0, 0, 0, 0});  // alive: the channel is clean
    uint64_t t = 1000;
    // Uplink down and back alternate two verdicts: Wait/NetworkGone and Hold/ChannelClean.
    for (int i = 0; i < 61; ++i, t += 1000) {
        core_feed(core, t, ProbeOutcome{i % 2 == 0 ? 2u : 0u, 0, 0, 4});
        core_assess(core, t);
    }
    // The rounds ran at 1000, 2000, ..., 61000, one more than fits, so the entry of 1000 dropped
    // out. The last round has i = 60, which is even and therefore an uplink-down one.
    ASSERT_EQ(core.history.size(), 60u);
    EXPECT_EQ(core.history.front().at_ms, 2000u);  // the first of 61 is gone
    EXPECT_EQ(core.history.back().at_ms, 61000u);
    EXPECT_EQ(core.history.back().explanation.reason, CoreReason::NetworkGone);
    for (size_t i = 1; i < core.history.size(); ++i)
        EXPECT_NE(core.history[i].explanation.reason, core.history[i - 1].explanation.reason);

    // The same verdict again, and one that differs only in its facts: no new entry.
    core_assess(core, t);
    core_feed(core, t, ProbeOutcome{2, 0, 0, 4});
    core_feed(core, t, ProbeOutcome{2, 0, 0, 4});
    const auto v = core_assess(core, t);
    // Two more down probes turn the reason from NetworkGone into UplinkRebuild. That is a new
    // verdict, so it is appended while the oldest leaves, and the size stays at 60.
    EXPECT_EQ(v.reason, CoreReason::UplinkRebuild);
    EXPECT_EQ(core.history.size(), 60u);
    EXPECT_EQ(core.history.back().explanation.reason, CoreReason::UplinkRebuild);
    const size_t before = core.history.size();
    core_feed(core, t, ProbeOutcome{2, 0, 0, 4});
    // The 4 matches the down probes in a row: the loop's last one and the three fed after it.
    EXPECT_EQ(core_assess(core, t).facts.front().second, 4u);
    EXPECT_EQ(core.history.size(), before);

    const DiagnosticsSnapshot snap = snapshot_core(core, t + 5);
    EXPECT_EQ(snap.history, core.history);
    // The session is counted from the first assessment at 1000, not from the feeds at 0: with t =
    // 62000 this is 62005 - 1000 = 61005.
    EXPECT_EQ(snap.session_ms, t + 5 - 1000);
    EXPECT_EQ(snap.public_state, CoreState::Dead);
}

// Brackets appear only when there are facts, and the arrow only when a rung is set. Rung 0 is a
// real rung and is printed, so presence is what counts, not the value.
TEST(CoreText, ReasonAndDiagnosesForms) {
    CoreExplanation mitm{CoreReason::MitmEscape,
                         {{CoreFact::From, 2}, {CoreFact::Candidates, 3}, {CoreFact::Rungs, 2}},
                         5};
    EXPECT_EQ(reason_text(mitm), "MitmEscape [From=2, Candidates=3, Rungs=2] → ступень 5");
    EXPECT_EQ(reason_text({CoreReason::NoEvidenceYet, {}, std::nullopt}), "NoEvidenceYet");
    EXPECT_EQ(reason_text({CoreReason::PlannedReturn, {}, 0}), "PlannedReturn → ступень 0");
    EXPECT_EQ(diagnoses_text({CoreDiagnosis::TlsSubstitution, CoreDiagnosis::EntryFreeze}),
              "TlsSubstitution+EntryFreeze");
    CoreVerdict v;
    v.diagnoses = {CoreDiagnosis::VolumeThrottle};
    v.state = CoreState::Interfered;
    v.strategy.kind = CoreStrategyKind::SwitchTo;
    v.reason = CoreReason::ThrottleSwitch;
    v.facts = {{CoreFact::From, 2}, {CoreFact::Pct, 37}};
    v.rung = 1;
    // The tail after the last bar has the same form as reason_text.
    EXPECT_EQ(verdict_log_line(v),
              "[desktop] Ядро: диагноз VolumeThrottle | состояние Interfered | стратегия SwitchTo | "
              "ThrottleSwitch [From=2, Pct=37] → ступень 1");
    EXPECT_EQ(parse_core_diagnosis("EntryFreeze"), CoreDiagnosis::EntryFreeze);
    EXPECT_EQ(parse_core_diagnosis("entryfreeze"), std::nullopt);
}

}  // namespace
}  // namespace pelbux::ladder
