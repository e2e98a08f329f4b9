/*
 * Checks how rungs are chosen for a race, how the race runs through a proxy inbound, how its
 * results are read, and which balancer commands a switch issues. The pure functions are driven by
 * tables of verdicts and timings. The race itself talks to a scripted peer on a Unix socket, whose
 * connection handlers share one mutex-guarded RaceMeeting, so that probing at once can be told
 * from probing in turn. The balancer tests compare the command lines a fake runner recorded, order
 * included.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "commands/desktop_tun/ladder/balancers.hpp"
#include "commands/desktop_tun/ladder/live_race.hpp"
#include "commands/desktop_tun/ladder/probes.hpp"
#include "loopback_peer.hpp"
#include "probe_text.hpp"
#include "../session/fake_runner.hpp"

namespace pelbux::ladder {
namespace {

using testing::LoopbackPeer;
using probe_text::bytes;
using namespace std::chrono_literals;

// A rung map of one endpoint per rung with the given pre-flight verdicts.
config::RungMap map_of(const std::vector<ProbeVerdict>& verdicts) {
    config::RungMap map;
    // This table is local and is not returned, so the verdicts can reach the returned map only
    // through the rung_map_summary call below, whose return value is dropped.
    config::PreflightResults pre;
    for (size_t i = 0; i < verdicts.size(); ++i) {
        // The index makes each key unique (rung 2 gets "n2:443@n"), so two rungs never share a
        // verdict entry.
        const std::string key = "n" + std::to_string(i) + ":443@n";
        map.endpoint_keys.push_back({key});
        pre[key] = verdicts[i];
    }
    (void)config::rung_map_summary(map, pre);
    return map;
}

const ProbeVerdict kOk = ProbeVerdict::ok(100);
const ProbeVerdict kDown = ProbeVerdict::of(VerdictCode::Timeout);

TEST(PickRaceCandidates, StartFirstThenOneOkRungPerGroupThenTheRest) {
    struct Case {
        const char* name;
        std::vector<ProbeVerdict> verdicts;
        config::RelayGroups groups;
        size_t start;
        size_t max;
        std::vector<size_t> expected;
    };
    // Order matters in the expected lists. In the relay-group case rung 0 takes group 1, so rung 1
    // is passed over while rungs 2, 4 and 5 bring in groups 2, 3 and 0, which fills the four
    // places. Group 0 counts as a group like the others: with groups {0, 0, 1} a start at rung 0
    // puts rung 2 ahead of rung 1, even though the start itself is down.
    const std::vector<Case> cases = {
        {"only the start is Ok", {kOk, kDown, kDown}, {0, 1, 2}, 0, 4, {0}},
        {"nothing Ok: the start is still probed", {kDown, kDown}, {0, 1}, 1, 4, {1}},
        {"three relay groups before a second rung of one group",
         {kOk, kOk, kOk, kOk, kOk, kOk}, {1, 1, 2, 2, 3, 0}, 0, 4, {0, 2, 4, 5}},
        {"fill up with other Ok rungs", {kOk, kOk, kOk, kOk}, {1, 1, 1, 2}, 0, 4, {0, 3, 1, 2}},
        {"a start that is down keeps its place", {kDown, kOk, kOk}, {0, 0, 1}, 0, 4, {0, 2, 1}},
        {"rungs past the group list are group 0", {kOk, kOk, kOk}, {1}, 0, 4, {0, 1, 2}},
        {"the greatest number holds", {kOk, kOk, kOk, kOk, kOk}, {0, 1, 2, 3, 4}, 2, 3, {2, 0, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pick_race_candidates(map_of(c.verdicts), c.start, c.groups, c.max), c.expected)
            << c.name;
    }
}

// The Timeout here is only a filler for the failure field; the false before it marks the result as
// a success.
RaceResult ok(size_t rung, ProbeMs ms) { return {rung, false, ProbeFailure::Timeout, ms}; }
RaceResult failed(size_t rung, ProbeFailure f) { return {rung, true, f, 0}; }

TEST(RaceSummary, OnePiecePerResult) {
    EXPECT_EQ(race_summary({}), "некого проверять");
    // Rung 3 is left out on purpose: the fourth piece must read "4:", so the number comes from the
    // result and not from its position.
    EXPECT_EQ(race_summary({ok(0, 120), failed(1, ProbeFailure::Timeout),
                            failed(2, ProbeFailure::Reset), failed(4, ProbeFailure::Refused)}),
              "0: 120 мс, 1: молчит, 2: сброс, 4: отказ");
}

TEST(PickRaceWinner, FastestUnlessThePreferredIsWithin250Ms) {
    struct Case {
        std::vector<RaceResult> results;
        size_t preferred;
        std::optional<size_t> winner;
    };
    // The allowance includes its limit. Against a best time of 100 ms, a preferred rung at 350 ms
    // is 250 ms behind and still wins, while at 351 ms it loses. A preferred rung that failed or
    // isn't in the list (7 in the last case) gets no allowance, and the fastest success wins.
    const std::vector<Case> cases = {
        {{}, 0, std::nullopt},
        {{failed(0, ProbeFailure::Timeout), failed(1, ProbeFailure::Reset)}, 0, std::nullopt},
        {{ok(0, 340), ok(1, 100)}, 0, 0},
        {{ok(0, 351), ok(1, 100)}, 0, 1},
        {{ok(0, 350), ok(1, 100)}, 0, 0},
        {{ok(1, 100), ok(2, 100)}, 0, 1},  // a tie keeps the earlier entry
        {{failed(0, ProbeFailure::Refused), ok(3, 900)}, 0, 3},
        {{ok(2, 50), ok(3, 40)}, 7, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(pick_race_winner(c.results, c.preferred), c.winner);
}

TEST(RaceVerdict, RefusedCountsAsTimeout) {
    EXPECT_EQ(race_verdict(ok(1, 42)), ProbeVerdict::ok(42));
    EXPECT_EQ(race_verdict(failed(1, ProbeFailure::Reset)).code, VerdictCode::Reset);
    EXPECT_EQ(race_verdict(failed(1, ProbeFailure::Timeout)).code, VerdictCode::Timeout);
    EXPECT_EQ(race_verdict(failed(1, ProbeFailure::Refused)).code, VerdictCode::Timeout);
}

// What the inbound's connections see of each other: how many have arrived, and whether
// probe-5 has answered.
struct RaceMeeting {
    // Guards both fields below; each handler takes it before reading or changing them.
    std::mutex m;
    std::condition_variable cv;
    // Counts connections rather than accepted logins, so the candidates that get turned away count
    // towards the five as well.
    size_t arrived = 0;
    bool fast_answered = false;
};

// A probe inbound that routes by account, as the core does: probe-0 answers late, probe-1 is
// refused by its rung (503), probe-2 reset (502), probe-3 is turned away by the gate itself (407), probe-5 answers
// at once. The password must be the race's. probe-0 answers only once all five candidates are
// connected and probe-5 has answered (recording " met" when they did), then 300 ms later: a race
// that ran its candidates one after another could never meet there.
LoopbackPeer::Script probe_inbound(std::shared_ptr<RaceMeeting> meeting) {
    // The lambda holds its own shared_ptr, so the meeting lives as long as the script does.
    // Handlers have to run concurrently, because probe-0's blocks until the others have made
    // progress.
    return [meeting](int fd, std::string& rec) {
        {
            std::lock_guard lock(meeting->m);
            // Counted before the head is read, so an arrival doesn't depend on how its login turns
            // out.
            ++meeting->arrived;
        }
        meeting->cv.notify_all();
        const std::string head = testing::read_until(fd, "\r\n\r\n");
        const std::string user = probe_text::basic_user(head);
        // Recorded before any refusal, so a rejected candidate still leaves its account name,
        // without a request line after it.
        rec = user;
        // Checked ahead of the other accounts, so a wrong password gives 407 whichever rung was
        // asked for.
        if (user == "probe-3" || probe_text::basic_password(head) != "pw") {
            testing::send_text(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
            return true;
        }
        if (user == "probe-1") {
            testing::send_text(fd, "HTTP/1.1 503 Service Unavailable\r\n\r\n");
            return true;
        }
        if (user == "probe-2") {
            testing::send_text(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
            return true;
        }
        testing::send_text(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        // After the 200 the same connection carries the tunnelled request; only its first line is
        // added to the record.
        const std::string request = testing::read_until(fd, "\r\n\r\n");
        rec += " " + request.substr(0, request.find('\r'));
        if (user == "probe-0") {
            std::unique_lock lock(meeting->m);
            // The wait releases the mutex, which lets the other handlers update the fields. After
            // 10 s without a meeting it gives up, " met" is missing from the record, and the test
            // fails instead of hanging.
            if (meeting->cv.wait_for(lock, 10s, [&] { return meeting->arrived == 5 && meeting->fast_answered; }))
                rec += " met";
            lock.unlock();
            // Sleeping starts after probe-5 has answered, so with both probes begun about together
            // probe-0 falls more than the 250 ms allowance behind.
            std::this_thread::sleep_for(300ms);
        }
        testing::send_text(fd, "HTTP/1.1 200 OK\r\n\r\n" + std::string(echo_marker()));
        if (user == "probe-5") {
            {
                std::lock_guard lock(meeting->m);
                // Set only after the reply has been sent, so probe-0 can't go on before probe-5's
                // answer is out.
                meeting->fast_answered = true;
            }
            meeting->cv.notify_all();
        }
        return true;
    };
}

TEST(RaceProbes, AllCandidatesAtOnceResultsInRungOrder) {
    LoopbackPeer inbound(LoopbackPeer::OnUnixSocket{}, probe_inbound(std::make_shared<RaceMeeting>()));
    const config::ProbeCredentials creds{"probe", "pw", inbound.path()};
    // The candidates are given out of order so that the sorted results can't come from the input
    // order. Each rung number is joined to the "probe" user name, so rung 5 logs in as "probe-5".
    const auto results = race_probes(creds, {5, 3, 0, 2, 1}, {"api.example", "/api/echo"});
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(race_summary(results).substr(0, 3), "0: ");
    std::vector<size_t> rungs;
    for (const auto& r : results) rungs.push_back(r.rung);
    EXPECT_EQ(rungs, (std::vector<size_t>{0, 1, 2, 3, 5}));
    EXPECT_FALSE(results[0].failed);
    EXPECT_GE(results[0].ms, 300u);
    EXPECT_EQ(results[1].failure, ProbeFailure::Refused);
    EXPECT_EQ(results[2].failure, ProbeFailure::Reset);
    EXPECT_TRUE(results[3].failed);
    EXPECT_EQ(results[3].failure, ProbeFailure::Refused);  // the gate's own failure
    EXPECT_FALSE(results[4].failed);
    // Index 4 holds rung 5, since rung 4 wasn't a candidate.
    EXPECT_LT(results[4].ms, results[0].ms);
    // Rung 0 is preferred and succeeded, yet loses because its delay exceeds the allowance.
    EXPECT_EQ(pick_race_winner(results, 0), 5u);

    auto seen = inbound.recorded();
    // Connections arrive in no fixed order, so the records are sorted before comparing.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"probe-0 GET /api/echo HTTP/1.0 met", "probe-1",
                                              "probe-2", "probe-3",
                                              "probe-5 GET /api/echo HTTP/1.0"}));
    EXPECT_TRUE(race_probes(creds, {}).empty());
}

TEST(RaceStage, PayloadKeysAndAFailingSender) {
    std::vector<std::string> sent;
    emit_racing_stage([&](const nlohmann::json& p) { sent.push_back(p.dump()); }, 2, 4);
    // The keys come out alphabetically because nlohmann::json keeps object keys sorted by default.
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"done":2,"stage":"racing","total":4})"}));
    // An exception from the sender must not leave emit_racing_stage, or this test would fail; an
    // empty sender must be accepted too.
    emit_racing_stage([](const nlohmann::json&) { throw std::runtime_error("gone"); }, 0, 1);
    emit_racing_stage({}, 0, 1);
}

TEST(Balancers, TagsTargetsAndTheOverrideCommandLine) {
    const RungTags full = rung_tags(3, true, true, true);
    EXPECT_EQ(list_balancer_targets(full),
              (std::vector<std::pair<std::string, std::string>>{
                  {"bal-main", "rung-3"}, {"bal-voice", "voice-rung-3"}, {"bal-noloc", "rung-3"}}));
    // The second flag alone adds no balancer, so only bal-main remains.
    EXPECT_EQ(list_balancer_targets(rung_tags(1, false, true, false)),
              (std::vector<std::pair<std::string, std::string>>{{"bal-main", "rung-1"}}));

    session::testing::FakeRunner runner;
    ASSERT_TRUE(build_balancer_override(runner, "/opt/xray", "/opt", "/run/pelbux/core/api.sock", "bal-main", "rung-3"));
    // Without a target the command ends in -r where the rung tag would stand.
    ASSERT_TRUE(build_balancer_override(runner, "/opt/xray", "/opt", "/run/pelbux/core/api.sock", "bal-noloc", std::nullopt));
    EXPECT_EQ(runner.calls,
              (std::vector<std::string>{
                  "/opt/xray api bo --server=unix:///run/pelbux/core/api.sock -t 2 -b bal-main rung-3",
                  "/opt/xray api bo --server=unix:///run/pelbux/core/api.sock -t 2 -b bal-noloc -r"}));
}

TEST(Balancers, AFailedSwitchPutsTheCurrentTargetsBack) {
    session::testing::FakeRunner runner;
    // Only this exact command fails, so bal-main has already moved to rung-2 when the switch
    // breaks off.
    runner.fail("/x api bo --server=unix:///a.sock -t 2 -b bal-voice voice-rung-2",
                "failed to perform balancer override: no such balancer");
    auto r = switch_balancers(runner, "/x", "/", "/a.sock", rung_tags(0, true, false, false),
                              rung_tags(2, true, false, false));
    ASSERT_FALSE(r);
    // Both balancers are set back to rung 0, including bal-voice, whose own switch failed, and the
    // call still reports failure.
    EXPECT_EQ(runner.calls, (std::vector<std::string>{
                                "/x api bo --server=unix:///a.sock -t 2 -b bal-main rung-2",
                                "/x api bo --server=unix:///a.sock -t 2 -b bal-voice voice-rung-2",
                                "/x api bo --server=unix:///a.sock -t 2 -b bal-main rung-0",
                                "/x api bo --server=unix:///a.sock -t 2 -b bal-voice voice-rung-0"}));

    session::testing::FakeRunner fine;
    ASSERT_TRUE(switch_balancers(fine, "/x", "/", "/a.sock", rung_tags(0, false, false, false),
                                 rung_tags(2, false, false, false)));
    // A successful switch issues no restoring commands.
    EXPECT_EQ(fine.calls,
              (std::vector<std::string>{"/x api bo --server=unix:///a.sock -t 2 -b bal-main rung-2"}));
}

}  // namespace
}  // namespace pelbux::ladder
