/*
 * Orders the ladder's rungs by pre-flight verdicts, builds the rung map and relay groups, feeds
 * the diagnosis core and picks the start rung; once the routes are up, a race over the live path
 * may move the balancers to another rung. A rung is known by its index in the ladder, so the map,
 * groups, core and start rung hold only for the order they were made from, and a reorder is
 * followed by making them again. The connect routine writes the core's configuration from the
 * finished ladder before the race, so the race changes the start rung but leaves the order alone.
 */
#include "commands/desktop_tun/connect/connect_ladder.hpp"

#include <algorithm>

#include "commands/desktop_tun/ladder/balancers.hpp"
#include "commands/desktop_tun/ladder/core_assess.hpp"
#include "commands/desktop_tun/ladder/rung_feed.hpp"
#include "common/clock.hpp"

namespace pelbux::session {
namespace {

using ladder::VerdictCode;

// Passed to the candidate pick as its limit.
constexpr size_t kRaceCandidates = 4;

enum class Status { Alive, Uncertain, Bad };

// Sums up a rung by its worst endpoint. One Reset makes it Bad whatever the others say; a missing
// verdict, or a code other than Ok and Reset, makes it Uncertain. Keys with Ok, none, Reset give
// Bad; Ok, none give Uncertain. A rung with no keys stays Alive. The caller must keep `rung`
// within endpoint_keys.
Status rung_status(const config::RungMap& map, size_t rung) {
    Status status = Status::Alive;
    for (const std::string& key : map.endpoint_keys[rung]) {
        const auto found = map.preflight.find(key);
        if (found == map.preflight.end()) {
            // The loop goes on, since a later key may still hold a Reset, which outweighs a
            // missing verdict.
            status = Status::Uncertain;
            continue;
        }
        if (found->second.code == VerdictCode::Reset) return Status::Bad;
        if (found->second.code != VerdictCode::Ok) status = Status::Uncertain;
    }
    return status;
}

// The core fed as at connect: the network hint first, then every rung's verdict.
ladder::DiagnosisCore fed_core(const nlohmann::json& doc, int64_t session_start,
                               const config::RungMap& map, const config::RelayGroups& groups) {
    // A new core on each call, so verdicts fed under an earlier rung order don't linger after a
    // reorder.
    ladder::DiagnosisCore core = ladder::new_core();
    if (auto hint = config::read_network_hint(doc))
        ladder::core_feed(core, config::elapsed_ms(session_start), std::move(*hint));
    ladder::feed_rung_verdicts(core, session_start, map, groups);
    return core;
}

config::RungMap map_with(const nlohmann::json& doc, const config::Ladder& ladder, uint16_t port,
                         const config::PreflightResults& results,
                         std::optional<std::string>* summary = nullptr) {
    config::RungMap map = config::build_rung_map(doc, ladder, port);
    // The scan's results meet the map in this call and not in build_rung_map, so it runs even when
    // the caller wants no text.
    auto text = config::rung_map_summary(map, results);
    if (summary) *summary = std::move(text);
    return map;
}

// The rung map of the ladder as it stands, its summary line, the relay groups and the core fed
// with the hint and the verdicts: the same for a scanned ladder and for phone mode's one rung.
void map_and_feed(ConnectLadder& st, const nlohmann::json& doc, uint16_t xray_port,
                  const config::PreflightResults& results, EngineLog& log) {
    std::optional<std::string> summary;
    st.rung_map = map_with(doc, st.ladder, xray_port, results, &summary);
    if (summary) log.app_line("[desktop] Карта ступеней: " + *summary);
    st.relay_groups = config::rung_relay_groups(doc, st.ladder);
    st.core = fed_core(doc, st.session_start_boot_ms, st.rung_map, st.relay_groups);
}

}  // namespace

// A stable split into three groups that drops no rung: statuses Bad, Alive, Uncertain, Alive for
// rungs 0 to 3 give the order 1, 3, 2, 0. With nothing alive, the uncertain rungs lead.
config::Ladder preflight_order(const config::RungMap& map, const config::Ladder& ladder) {
    config::Ladder alive, uncertain, bad;
    for (size_t i = 0; i < ladder.size(); ++i) {
        // A map shorter than the ladder leaves the extra rungs Uncertain instead of reading past
        // its end.
        const Status s = i < map.endpoint_keys.size() ? rung_status(map, i) : Status::Uncertain;
        (s == Status::Alive ? alive : s == Status::Uncertain ? uncertain : bad).push_back(ladder[i]);
    }
    alive.insert(alive.end(), uncertain.begin(), uncertain.end());
    alive.insert(alive.end(), bad.begin(), bad.end());
    return alive;
}

ConnectLadder prepare_ladder(const nlohmann::json& doc, uint16_t xray_port,
                             const std::vector<config::PreflightNode>& nodes,
                             int64_t session_start_boot_ms, int64_t scan_start_boot_ms,
                             const PreflightFn& preflight, EngineLog& log,
                             std::optional<config::FreezeReceiver> freeze) {
    ConnectLadder st;
    st.session_start_boot_ms = session_start_boot_ms;
    // With no nodes the scan isn't called; the empty results then leave the ladder in its built
    // order and log no scan line.
    const ladder::PreflightResults results =
        nodes.empty() ? ladder::PreflightResults{} : preflight(nodes);

    st.ladder = config::build_ladder(doc, xray_port);
    if (!results.empty()) {
        // The order is judged on a map of the built ladder: its endpoint keys are the rungs'.
        const config::RungMap built = map_with(doc, st.ladder, xray_port, results);
        const config::Ladder ordered = preflight_order(built, st.ladder);
        // Counts endpoints, not rungs. Other codes fall in neither number: three Ok, one Reset and
        // one other code are logged as 3 alive and 1 down of 5.
        size_t alive = 0, down = 0;
        for (const auto& [key, verdict] : results) {
            if (verdict.code == VerdictCode::Ok) ++alive;
            if (verdict.code == VerdictCode::Reset) ++down;
        }
        // Taken before the assignment below, while st.ladder still holds the old order.
        const bool first_changed =
            !ordered.empty() && !st.ladder.empty() && !(ordered.front() == st.ladder.front());
        st.ladder = ordered;
        log.app_line("[desktop] Предполётная проверка узлов: живых " + std::to_string(alive) +
                     ", недоступных " + std::to_string(down) + " из " +
                     std::to_string(results.size()) + " за " +
                     std::to_string(config::elapsed_ms(scan_start_boot_ms)) + " мс" +
                     (first_changed ? " — начинаю с работающего варианта" : ""));
    }

    // Has to follow the reorder, because the map used to judge the order is indexed by the old
    // positions. The assessment below needs the core this feeds.
    map_and_feed(st, doc, xray_port, results, log);

    // A path that substitutes certificates: rungs on the extra ports go first.
    const ladder::CoreVerdict first =
        ladder::core_assess(st.core, config::elapsed_ms(session_start_boot_ms));
    if (std::find(first.diagnoses.begin(), first.diagnoses.end(),
                  ladder::CoreDiagnosis::TlsSubstitution) != first.diagnoses.end()) {
        config::Ladder fronted = config::front_extra_port_rungs(doc, st.ladder, xray_port);
        // An unchanged order keeps the map, groups and core already made.
        if (fronted != st.ladder) {
            log.app_line(
                "[desktop] Путь подменяется — ступени на дополнительных портах идут в "
                "авангарде лестницы");
            // All four change together and in this order: the map and groups are made from the new
            // ladder, and the core is fed from both. The summary line isn't logged a second time.
            st.ladder = std::move(fronted);
            st.rung_map = map_with(doc, st.ladder, xray_port, results);
            st.relay_groups = config::rung_relay_groups(doc, st.ladder);
            st.core = fed_core(doc, session_start_boot_ms, st.rung_map, st.relay_groups);
        }
    }

    // Without a watcher there is no channel: its outcome is 255 at once.
    const config::StartChoice choice =
        config::choose_start_rung(st.rung_map, st.relay_groups, [&freeze] {
            // Moves the receiver out, so this callback is good for one call.
            return config::await_freeze_outcome(std::move(freeze));
        });
    st.start_rung = choice.rung;
    if (choice.log_line) log.app_line(*choice.log_line);
    return st;
}

ConnectLadder prepare_phone_ladder(const nlohmann::json& doc, uint16_t xray_port,
                                   int64_t session_start_boot_ms, EngineLog& log) {
    ConnectLadder st;
    st.session_start_boot_ms = session_start_boot_ms;
    st.ladder = config::Ladder{config::Rung{0, 0}};
    // Nothing is scanned, so the one rung is a timeout on the map; it is still the core's
    // first round, and the diagnostics show it.
    map_and_feed(st, doc, xray_port, {}, log);
    st.start_rung = 0;
    return st;
}

// Needs the core running and st made from the ladder in its configuration. env.runner must be set,
// as it is dereferenced when another rung wins.
void run_live_race(ConnectLadder& st, const RaceEnv& env, EngineLog& log) {
    const std::vector<size_t> candidates = ladder::pick_race_candidates(
        st.rung_map, st.start_rung, st.relay_groups, kRaceCandidates);
    ladder::emit_racing_stage(env.emit_stage, 0, candidates.size());
    // Both checks matter: the connect routine always passes a pointer, but the function behind it
    // may be empty.
    const std::vector<ladder::RaceResult> results =
        (env.race && *env.race) ? (*env.race)(env.credentials, candidates)
                                : ladder::race_probes(env.credentials, candidates);
    const auto answered = static_cast<uint64_t>(std::count_if(
        results.begin(), results.end(), [](const ladder::RaceResult& r) { return !r.failed; }));
    ladder::emit_racing_stage(env.emit_stage, answered, candidates.size());
    log.app_line("[desktop] Гонка живого пути: " + ladder::race_summary(results));

    // Stored before the winner is known, so the verdicts stay in the map even if no rung answers
    // or the switch fails. The feed below takes this map, so it comes after.
    for (const ladder::RaceResult& r : results)
        st.rung_map.verdict_cache[r.rung] = ladder::race_verdict(r);
    ladder::feed_rung_verdicts(st.core, st.session_start_boot_ms, st.rung_map, st.relay_groups);

    const auto winner = ladder::pick_race_winner(results, st.start_rung);
    if (!winner) {
        log.app_line(
            "[desktop] Гонка живого пути: ни одна ступень не ответила — работаю по карте, "
            "лестница разберётся");
        return;
    }
    // The balancers already point at this rung, so no switch command is run.
    if (*winner == st.start_rung) {
        log.app_line("[desktop] Стартовая ступень " + std::to_string(st.start_rung) +
                     " подтверждена живым путём");
        return;
    }
    const bool voice = !env.default_direct;
    // Both tag lists are made with the same flags, so they differ by rung alone.
    const auto from = ladder::rung_tags(st.start_rung, voice, false, false);
    const auto to = ladder::rung_tags(*winner, voice, false, false);
    auto switched = ladder::switch_balancers(*env.runner, env.xray_program, env.xray_dir,
                                             env.api_socket, from, to);
    // On failure start_rung keeps its old value and the session goes on with it.
    if (!switched) {
        log.app_line("[desktop] Ступень " + std::to_string(*winner) +
                     " выиграла гонку, но переключить не вышло (" +
                     std::string(user_message(switched.error())) + ") — остаюсь на " +
                     std::to_string(st.start_rung));
        return;
    }
    log.app_line("[desktop] Стартовая ступень " + std::to_string(st.start_rung) + "→" +
                 std::to_string(*winner) + ": живой путь проверен насквозь, переключение за " +
                 std::to_string(switched->count()) + " мс");
    // Set only after a successful switch. The connect routine compares it with the value from
    // before the race to decide whether to re-aim the dial target and the path text.
    st.start_rung = *winner;
}

}  // namespace pelbux::session
