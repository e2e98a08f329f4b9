// The session's length across the reconnect the engine asks for: the next connect takes how long
// the user's session has run, only when it comes soon after the request and only once, and its
// diagnostics count goes on from there instead of restarting at its own first assessment.
#include <gtest/gtest.h>

#include "commands/desktop_tun/ladder/core_assess.hpp"
#include "commands/desktop_tun/ladder/diagnostics_snapshot.hpp"

namespace pelbux::ladder {
namespace {

TEST(SessionCarry, TheNextConnectSoonAfterTheRequestTakesItOnce) {
    struct Case {
        const char* what;
        int64_t connect_at;
        std::optional<uint64_t> carried;
    };
    // Asked at 45 s of the boot clock by a session whose user session began at 5 s.
    const Case cases[] = {
        {"the page's connect two seconds later", 47000, 42000},
        {"at the window's last moment", 45000 + kSessionCarryMs, 40000 + kSessionCarryMs},
        {"a connect of the user's own, later", 45001 + kSessionCarryMs, std::nullopt},
        {"a connect that began before the request", 44000, std::nullopt},
    };
    for (const Case& c : cases) {
        note_session_carry({45000, 5000});
        EXPECT_EQ(take_session_carry(c.connect_at), c.carried) << c.what;
        EXPECT_EQ(take_session_carry(c.connect_at), std::nullopt) << c.what << ": taken once";
    }
    // A teardown's emptying of the diagnostics slots keeps the carry: it lies between the two.
    note_session_carry({45000, 5000});
    clear_diagnosis_slots();
    EXPECT_EQ(take_session_carry(46000), 41000u);
}

TEST(SessionCarry, AContinuedSessionCountsFromTheUsersStart) {
    // The first session gave up and asked for a new connect; the page's connect began 2 s later.
    note_session_carry({45000, 5000});
    DiagnosisCore continued = new_core();
    continued.carried_ms = take_session_carry(47000);
    DiagnosisCore fresh = new_core();
    for (DiagnosisCore* core : {&continued, &fresh}) {
        core_feed(*core, 0, SwitchDone{0});
        core_assess(*core, 5000);
        core_assess(*core, 60000);
    }
    // 47 s of the boot clock plus 60 s of this session, less the 5 s before the first session's
    // first assessment; a session of its own counts from its own first assessment.
    EXPECT_EQ(snapshot_core(continued, 60000).session_ms, 102000u);
    EXPECT_EQ(snapshot_core(fresh, 60000).session_ms, 55000u);
}

}  // namespace
}  // namespace pelbux::ladder
