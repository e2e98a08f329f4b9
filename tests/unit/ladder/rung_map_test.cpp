// The rung map over real connect configurations: endpoint keys, relay groups, the extra-port
// reorder, labels, the verdict feed into the core and the freeze outcome wait.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/rung_label_table.hpp"
#include "commands/desktop_tun/config/rung_map.hpp"
#include "commands/desktop_tun/ladder/rung_feed.hpp"

namespace pelbux::config {
namespace {

using ladder::ProbeVerdict;
using ladder::VerdictCode;

// Two relays on one host (h1), one on h2; the main server on 443 and an extra port 8443.
const json kDoc = json::parse(R"({
  "relayServers":[{"host":"h1","serverName":"r1.example","port":443},
                  {"host":"h2","serverName":"r2.example","port":443},
                  {"host":"h1","serverName":"r3.example","port":8443}],
  "mainServer":{"host":"m","serverName":"m.example","extraPorts":[8443],
                "transports":[{"kind":"vision","port":443},{"kind":"vision","port":8443}]}})");

// A rung is a pair. The first number picks a relay, or the main server once it is past the last
// relay; the second picks the main server's transport. With three relays, {1, 1} goes through h2
// on its own port 443 and then to the main server on 8443, while {3, 0} goes to the main server
// directly. A relay and a main server with the same host, port and name share one key, which is
// listed once.
TEST(RungMap, EndpointKeysPerRungRelayFirstWithoutRepeats) {
    const json same = json::parse(R"({
      "relayServers":[{"host":"m","serverName":"m.example","port":443}],
      "mainServer":{"host":"m","serverName":"m.example","transports":[{"kind":"vision","port":443}]}})");
    auto map = build_rung_map(same, {{0, 0}, {1, 0}, {1, 9}}, 443);
    ASSERT_EQ(map.endpoint_keys.size(), 3u);
    EXPECT_EQ(map.endpoint_keys[0], std::vector<std::string>{"m:443@m.example"});
    EXPECT_EQ(map.endpoint_keys[2], std::vector<std::string>{"m:443@m.example"});  // node clamped

    auto full = build_rung_map(kDoc, {{1, 1}, {3, 0}}, 443);
    EXPECT_EQ(full.endpoint_keys[0],
              (std::vector<std::string>{"h2:443@r2.example", "m:8443@m.example"}));
    EXPECT_EQ(full.endpoint_keys[1], std::vector<std::string>{"m:443@m.example"});
    // A document without servers still gets an entry for the rung, only an empty one, so indexes
    // into endpoint_keys keep matching the ladder.
    EXPECT_TRUE(build_rung_map(json::object(), {{0, 0}}, 443).endpoint_keys[0].empty());
}

// Both legs have to work for a rung to be Ok, and then the slower one gives the time: 120 and 300
// make 300 in either order. A failed relay is not covered up by a good main server, and a relay's
// Realcert stands over the main server's Reset.
TEST(RungMap, VerdictOfTwoLegs) {
    struct Case {
        ProbeVerdict relay, main, want;
    };
    const Case cases[] = {
        {ProbeVerdict::of(VerdictCode::Reset), ProbeVerdict::ok(80), ProbeVerdict::of(VerdictCode::Reset)},
        {ProbeVerdict::of(VerdictCode::Realcert), ProbeVerdict::of(VerdictCode::Reset),
         ProbeVerdict::of(VerdictCode::Realcert)},
        {ProbeVerdict::ok(120), ProbeVerdict::ok(300), ProbeVerdict::ok(300)},
        {ProbeVerdict::ok(300), ProbeVerdict::ok(120), ProbeVerdict::ok(300)},
        {ProbeVerdict::of(VerdictCode::Timeout), ProbeVerdict::of(VerdictCode::HandshakeOnly),
         ProbeVerdict::of(VerdictCode::Timeout)},
        {ProbeVerdict::of(VerdictCode::HandshakeOnly), ProbeVerdict::of(VerdictCode::Timeout),
         ProbeVerdict::of(VerdictCode::Timeout)},
    };
    for (const auto& c : cases) {
        RungMap map;
        map.endpoint_keys = {{"r", "m"}};
        // This call is what stores the probe results in the map; its summary text is not needed
        // here.
        rung_map_summary(map, {{"r", c.relay}, {"m", c.main}});
        EXPECT_EQ(rung_verdict(map, 0), c.want) << ladder::verdict_name(c.relay.code) << "+"
                                               << ladder::verdict_name(c.main.code);
    }
    RungMap map;
    map.endpoint_keys = {{"r", "m"}};
    EXPECT_EQ(rung_verdict(map, 0).code, VerdictCode::Timeout);  // no results at all
    EXPECT_EQ(rung_verdict(map, 5).code, VerdictCode::Timeout);  // past the ladder
    // Written straight into the cache, with no results stored, to show that the cached verdict is
    // answered first.
    map.verdict_cache[0] = ProbeVerdict::ok(5);
    EXPECT_EQ(rung_verdict(map, 0), ProbeVerdict::ok(5));
    // Only the main leg has a result this time. The missing relay result does not turn the rung
    // into Timeout: the known Reset decides, in the summary as in the verdict below.
    EXPECT_EQ(rung_map_summary(map, {{"m", ProbeVerdict::of(VerdictCode::Reset)}}), "0 живых, 1 сброс");
    EXPECT_EQ(rung_verdict(map, 0).code, VerdictCode::Reset);  // new results drop the cache
    // The same results give the same summary, which is answered with nullopt so that a caller can
    // tell news from a repeat.
    EXPECT_EQ(rung_map_summary(map, {{"m", ProbeVerdict::of(VerdictCode::Reset)}}), std::nullopt);
}

TEST(RungMap, RelayGroupsByHostText) {
    // Groups are numbered from 1 and 0 means direct. The hosts h1, h2, h1 give 1, 2, 1, since the
    // third relay shares its host with the first despite another name and port.
    EXPECT_EQ(rung_relay_groups(kDoc, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}), (RelayGroups{1, 2, 1, 0}));
    EXPECT_EQ(rung_relay_groups(json::object(), {{0, 0}, {0, 1}}), (RelayGroups{0, 0}));
}

TEST(RungMap, ExtraPortRungsGoToTheFront) {
    // Ports of the rungs: 443, 8443 (main node 1), 443, 8443 (relay 2).
    const Ladder ladder{{0, 0}, {3, 1}, {1, 0}, {2, 0}};
    // The move is stable: the two rungs on 8443 come first in their old order, then the two on 443
    // in theirs. A relay rung is judged by the relay's port, which is why {2, 0} moves.
    EXPECT_EQ(front_extra_port_rungs(kDoc, ladder, 443), (Ladder{{3, 1}, {2, 0}, {0, 0}, {1, 0}}));
    json plain = kDoc;
    plain["mainServer"].erase("extraPorts");
    // Two rungs still use 8443, but no server lists it as extra now, so the order stays.
    EXPECT_EQ(front_extra_port_rungs(plain, ladder, 443), ladder);
    // A relay's own extra ports count as well.
    plain["relayServers"][1]["extraPorts"] = json::array({8443});
    EXPECT_EQ(front_extra_port_rungs(plain, ladder, 443), (Ladder{{3, 1}, {2, 0}, {0, 0}, {1, 0}}));
}

TEST(RungMap, FeedGivesOneRungProbePerRungAtOneTime) {
    RungMap map = build_rung_map(kDoc, {{0, 0}, {1, 0}, {3, 0}}, 443);
    // 2^40 does not fit in 32 bits, and its low 32 bits are all zero: plain truncation would make
    // the slowest rung look like 0 ms. It also beats the main leg's 70, being the slower of the
    // two.
    rung_map_summary(map, {{"h1:443@r1.example", ProbeVerdict::ok(ProbeMs{1} << 40)},
                           {"m:443@m.example", ProbeVerdict::ok(70)},
                           {"h2:443@r2.example", ProbeVerdict::of(VerdictCode::Realcert)}});
    auto core = ladder::new_core();
    feed_rung_verdicts_at(core, 5000, map, rung_relay_groups(kDoc, {{0, 0}, {1, 0}, {3, 0}}));
    // Three rung probes fed together at one time count as a single scan round.
    EXPECT_EQ(core.scan_rounds, 1u);
    ASSERT_EQ(core.rungs.size(), 3u);
    EXPECT_EQ(core.rungs[0].ms, 4294967295u);  // a measurement past 32 bits saturates
    EXPECT_EQ(core.rungs[0].relay_group, 1);
    EXPECT_EQ(core.rungs[1].verdict, 2u);
    EXPECT_EQ(core.rungs[2].ms, 70u);
    for (const auto& [rung, s] : core.rungs) EXPECT_TRUE(s.listed) << int(rung);
    EXPECT_EQ(core.realcert_rungs.at(1), 5000u);
    // A start later than now gives 0 instead of wrapping round to a huge unsigned number.
    EXPECT_EQ(elapsed_ms(1000, 400), 0u);
    EXPECT_EQ(elapsed_ms(400, 1000), 600u);
}

TEST(RungMap, PreferRelayStartAfterAFreeze) {
    RungMap map;
    map.endpoint_keys = {{"d"}, {"r1"}, {"r2"}};
    rung_map_summary(map, {{"r1", ProbeVerdict::of(VerdictCode::Timeout)}, {"r2", ProbeVerdict::ok(1)}});
    // The direct start gives way to the relay rung that answered Ok, rung 2, not to rung 1, which
    // timed out. A start already on a relay is kept, as the next line shows, even with a better
    // relay at hand.
    EXPECT_EQ(prefer_relay_start(map, 0, {0, 1, 2}), 2u);
    EXPECT_EQ(prefer_relay_start(map, 1, {0, 1, 2}), 1u);
    EXPECT_EQ(prefer_relay_start(map, 0, {0}), 0u);  // rungs past the groups count as direct
    // No Ok rung at all: the freeze outcome is asked once and decides.
    map.verdict_cache[2] = ProbeVerdict::of(VerdictCode::Reset);
    int asked = 0;
    auto freeze = [&] {
        ++asked;
        return uint8_t{1};
    };
    EXPECT_EQ(choose_start_rung(map, {0, 1, 2}, freeze).rung, 0u);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(choose_start_rung(map, {0, 0, 0}, freeze).rung, 0u);  // no relay rung to prefer
}

// 255 stands for no outcome, whether there is no channel, the sender went away unsent or the
// deadline passed.
TEST(FreezeOutcome, FirstByteDeadlineAndGoneSender) {
    EXPECT_EQ(await_freeze_outcome(std::nullopt), 255);
    {
        auto ch = make_freeze_channel();
        ch.sender.send(1);
        ch.sender.send(0);  // only the first counts
        EXPECT_EQ(await_freeze_outcome(std::move(ch.receiver)), 1);
    }
    {
        auto ch = make_freeze_channel();
        // The send may land before or after the wait begins, and both must give 3; the long
        // deadline keeps a slow machine from turning this into 255.
        std::thread late([s = std::move(ch.sender)]() mutable { s.send(3); });
        EXPECT_EQ(await_freeze_outcome(std::move(ch.receiver), 60000), 3);
        late.join();
    }
    {
        auto ch = make_freeze_channel();
        { auto gone = std::move(ch.sender); }
        EXPECT_EQ(await_freeze_outcome(std::move(ch.receiver), 60000), 255);
    }
    auto ch = make_freeze_channel();
    // The sender is still alive in ch, so nothing but the deadline can end this wait.
    EXPECT_EQ(await_freeze_outcome(std::move(ch.receiver), 5), 255);  // deadline
}

// With no relays in the document, node 0 is already the main server. The table is shared state
// behind the replace and read calls, so the test empties it at the end, which also shows that
// replacing does not merge.
TEST(RungLabels, NoRelaysMeansDirectEverywhereAndTheTableIsReplacedWhole) {
    const json direct = json::parse(R"({"mainServer":{"host":"m","label":{"ru":"Москва","en":"Moscow"}}})");
    auto labels = rung_labels(direct, {{0, 0}, {0, 3}}, 443);
    replace_rung_labels(labels);
    auto read = read_rung_labels();
    ASSERT_EQ(read.size(), 2u);
    for (const auto& l : read) {
        EXPECT_TRUE(l.direct);
        EXPECT_FALSE(l.relay);
        ASSERT_TRUE(l.node);
        EXPECT_EQ(l.node->en, "Moscow");
    }
    replace_rung_labels({});
    EXPECT_TRUE(read_rung_labels().empty());
}

}  // namespace
}  // namespace pelbux::config
