// pelbux-diagnose: one diagnosis core, the process's diagnosis slots and rung label table, and
// the rung map, driven by JSON lines on stdin; one compact JSON line answers each input line.
#include <cctype>
#include <iostream>
#include <string>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/rung_label_table.hpp"
#include "commands/desktop_tun/config/rung_map.hpp"
#include "commands/desktop_tun/ladder/core_assess.hpp"
#include "commands/desktop_tun/ladder/diagnosis_core.hpp"
#include "commands/desktop_tun/ladder/diagnostics_report.hpp"
#include "commands/desktop_tun/ladder/diagnostics_snapshot.hpp"
#include "common/json_read.hpp"
#include "diagnose_input.hpp"
#include "lib/invoke_dispatch.hpp"
#include "shell/core/app_handle.hpp"

namespace {

using namespace pelbux;
using diagnose::Read;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr uint64_t kU32 = 4294967295ULL;
constexpr uint64_t kU64 = ~uint64_t{0};

json error_answer(const std::string& text) {
    json out = json::object();
    out["error"] = text;
    return out;
}

json ok_answer() {
    json out = json::object();
    out["ok"] = true;
    return out;
}

// Absence becomes JSON null, so the key stays in the answer.
json optional_u64(const std::optional<uint64_t>& v) {
    return v ? json(*v) : json(nullptr);
}

std::string_view loss_state_name(ladder::LossState s) {
    switch (s) {
        case ladder::LossState::Idle: return "Idle";
        case ladder::LossState::Episode: return "Episode";
        case ladder::LossState::Unarmed: return "Unarmed";
    }
    // Covers a value outside the three enumerators. The switch has no default, which lets a
    // compiler warn when a new enumerator is not handled.
    return "Unarmed";
}

// Shows the core as the last operation left it: it takes no time and works on a const core.
// nlohmann::json sorts object keys, so the order of the assignments does not affect the output,
// while the `rungs` array follows the iteration order of `c.rungs`.
json core_json(const ladder::DiagnosisCore& c) {
    json rungs = json::array();
    for (const auto& [rung, s] : c.rungs) {
        json r = json::object();
        // An empty endpoint and an unset `probe_failed_at` leave their keys out, whereas an unset
        // `quarantined_until` is written as null. Readers of the answer have to handle both forms.
        if (!s.endpoint.empty()) r["endpoint"] = s.endpoint;
        r["listed"] = s.listed;
        r["ms"] = s.ms;
        r["ok_streak"] = s.ok_streak;
        if (s.probe_failed_at) r["probe_failed_at"] = *s.probe_failed_at;
        r["quarantined_until"] = optional_u64(s.quarantined_until);
        r["relay_group"] = s.relay_group;
        r["rung"] = rung;
        r["verdict"] = s.verdict;
        rungs.push_back(std::move(r));
    }
    json out = json::object();
    out["alive"] = c.alive;
    out["content_reset"] = c.content_reset;
    out["current_rung"] = c.current_rung;
    out["dead_rounds"] = c.dead_rounds;
    out["dns_broken"] = c.dns_broken;
    out["entry_freeze"] = c.entry_freeze;
    out["hint_locked"] = c.hint_locked;
    out["history_len"] = c.history.size();
    out["loss_state"] = std::string(loss_state_name(c.loss_state));
    out["probe_failures"] = c.probe_failures;
    out["reset_rungs"] = json(c.reset_rungs);
    out["rungs"] = std::move(rungs);
    out["scan_rounds"] = c.scan_rounds;
    out["stall_score"] = c.stall_score;
    out["switch_times"] = json(c.switch_times);
    out["tls_sub"] = c.tls_sub;
    out["tls_sub_rounds"] = c.tls_sub_rounds;
    out["uplink_down"] = c.uplink_down;
    out["uplink_failures"] = c.uplink_failures;
    out["volume_failures"] = c.volume_failures;
    out["volume_throttle"] = c.volume_throttle;
    return out;
}

json assess_json(const ladder::CoreVerdict& v, size_t history_len) {
    const auto parts = ladder::verdict_log_values(v);
    json out = json::object();
    out["history_len"] = history_len;
    out["line"] = parts[0] + " | " + parts[1] + " | " + parts[2] + " | " + parts[3];
    // The rung and switch class are shown only for SwitchTo and the terminal only for GiveUp. For
    // other strategies these keys are null, so whatever the unused members hold does not reach the
    // answer.
    const bool to = v.strategy.kind == ladder::CoreStrategyKind::SwitchTo;
    const bool give_up = v.strategy.kind == ladder::CoreStrategyKind::GiveUp;
    out["rung"] = to ? json(v.strategy.rung) : json(nullptr);
    out["state"] = std::string(ladder::name_of(v.state));
    out["strategy"] = std::string(ladder::name_of(v.strategy.kind));
    out["switch_class"] = to ? json(std::string(ladder::name_of(v.strategy.switch_class))) : json(nullptr);
    out["terminal"] = give_up ? json(std::string(ladder::name_of(v.strategy.terminal))) : json(nullptr);
    out["traffic_alive"] = v.traffic_alive;
    return out;
}

// All or nothing: the first bad entry returns an error and the entries read before it are dropped.
// An empty array is valid and gives an empty table.
Read<std::vector<config::RungLabel>> read_labels(const json& in) {
    const json* table = diagnose::field(in, "table");
    if (!table) return unexpected(std::string("missing field `table`"));
    if (!table->is_array()) return unexpected(std::string("`table` is not an array"));
    std::vector<config::RungLabel> out;
    for (const json& e : *table) {
        config::RungLabel l;
        // An entry that is not an object also ends here, as a missing `direct`.
        auto direct = diagnose::read_bool(e, "direct");
        if (!direct) return unexpected(direct.error());
        l.direct = *direct;
        // Pairs each JSON key with the member it fills: `via` goes to `relay` and `exit` to
        // `node`. The pointers lead into `l`, so the loop has to finish before `l` is moved into
        // the list.
        for (auto [key, slot] : {std::pair{"via", &l.relay}, std::pair{"exit", &l.node}}) {
            const json* v = diagnose::field(e, key);
            if (!v) return unexpected("missing field `" + std::string(key) + "`");
            // Null leaves the slot at its default, while an absent key is an error.
            if (v->is_null()) continue;
            auto label = diagnose::read_label(*v);
            if (!label) return unexpected(label.error());
            *slot = *label;
        }
        out.push_back(std::move(l));
    }
    return out;
}

// Leading zeros are accepted, so "7" and "007" both give rung 7.
std::optional<size_t> decimal_rung(const std::string& key) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so a longer key is refused at
    // once. A 20-digit key can still be too large: 99999999999999999999 makes stoull throw, and
    // the catch below turns that into no value.
    if (key.empty() || key.size() > 20) return std::nullopt;
    // stoull itself would take leading spaces and signs and would wrap "-1" to a huge number.
    // Testing each character first keeps those out.
    for (char ch : key)
        if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    try {
        size_t used = 0;
        unsigned long long v = std::stoull(key, &used, 10);
        if (used != key.size()) return std::nullopt;
        return static_cast<size_t>(v);
    } catch (...) {
        return std::nullopt;
    }
}

// Reads all four inputs completely before computing anything, so a malformed line is answered with
// an error and no partial result. The map is local, so its keys and cached verdicts do not carry
// over to the next line.
json rung_map_op(const json& in) {
    const json* keys = diagnose::field(in, "keys");
    const json* groups = diagnose::field(in, "groups");
    const json* preflight = diagnose::field(in, "preflight");
    const json* cache = diagnose::field(in, "cache");
    if (!keys || !groups || !preflight || !cache)
        return error_answer("rung_map needs `keys`, `groups`, `preflight` and `cache`");
    if (!keys->is_array() || !groups->is_array() || !preflight->is_object() || !cache->is_object())
        return error_answer("rung_map fields have the wrong types");
    config::RungMap map;
    for (const json& list : *keys) {
        if (!list.is_array()) return error_answer("`keys` holds a list of texts per rung");
        std::vector<std::string> rung;
        for (const json& k : list) {
            if (!k.is_string()) return error_answer("`keys` holds a list of texts per rung");
            rung.push_back(k.get<std::string>());
        }
        map.endpoint_keys.push_back(std::move(rung));
    }
    config::RelayGroups relay_groups;
    for (const json& g : *groups) {
        // The unsigned test comes first, so negative numbers and floats are refused before `get`
        // could convert them.
        if (!g.is_number_unsigned() || g.get<uint64_t>() > kU32)
            return error_answer("`groups` holds 32-bit unsigned integers");
        relay_groups.push_back(static_cast<uint32_t>(g.get<uint64_t>()));
    }
    config::PreflightResults results;
    for (auto it = preflight->begin(); it != preflight->end(); ++it) {
        auto v = diagnose::read_verdict(it.value());
        if (!v) return error_answer(v.error());
        results[it.key()] = *v;
    }
    // Kept aside rather than written to the map at once, because the preflight summary has to run
    // first.
    std::vector<std::pair<size_t, ladder::ProbeVerdict>> cached;
    for (auto it = cache->begin(); it != cache->end(); ++it) {
        auto rung = decimal_rung(it.key());
        if (!rung) return error_answer("a `cache` key is a rung number in decimal");
        auto v = diagnose::read_verdict(it.value());
        if (!v) return error_answer(v.error());
        cached.emplace_back(*rung, *v);
    }

    auto summary = config::rung_map_summary(map, std::move(results));
    // Written after the summary, so these entries have the last word for their rung and the start
    // choice below sees them. Keys are visited in text order: with both "07" and "7" present, "7"
    // comes later and its verdict stays.
    for (auto& [rung, v] : cached) map.verdict_cache[rung] = v;
    // The freeze outcome is passed as a callable, so it is asked for only if the choice calls it.
    const auto choice = config::choose_start_rung(
        map, relay_groups, [] { return config::await_freeze_outcome(std::nullopt); });

    json verdicts = json::array();
    // Runs over the rungs in `endpoint_keys`, so a `cache` entry for rung 5 gets no verdict here
    // when only rungs 0 and 1 are listed.
    for (size_t i = 0; i < map.endpoint_keys.size(); ++i)
        verdicts.push_back(ladder::verdict_json(config::rung_verdict(map, i)));
    const auto first = config::first_ok_rung(map);
    json out = json::object();
    out["first_ok"] = first ? json(*first) : json(nullptr);
    out["start_line"] = choice.log_line ? json(*choice.log_line) : json(nullptr);
    out["start_rung"] = choice.rung;
    out["summary"] = summary ? json(*summary) : json(nullptr);
    out["verdicts"] = std::move(verdicts);
    return out;
}

json network_hint_op(const json& in) {
    const json* text = diagnose::field(in, "connect_config");
    if (!text) return error_answer("missing field `connect_config`");
    // The key must be present, but null is a valid value and is passed on as an absent config.
    if (!text->is_null() && !text->is_string())
        return error_answer("`connect_config` is not a text or null");
    std::optional<std::string> config;
    if (text->is_string()) config = text->get<std::string>();
    const json doc = config::connect_config_or_empty(config);
    json out = json::object();
    auto hint = config::read_network_hint(doc);
    // Having no hint is a normal result, answered with a null `hint` and not with `error`.
    if (!hint) {
        out["hint"] = nullptr;
        return out;
    }
    json h = json::object();
    h["expected"] = hint->expected ? json(std::string(ladder::name_of(*hint->expected))) : json(nullptr);
    h["rung_order"] = json(hint->rung_order);
    out["hint"] = std::move(h);
    return out;
}

// A line refused before the dispatch is answered with `error` alone, while a dispatched command
// always carries `ok`. The ordered type keeps keys as inserted, so `ok` comes before `value` or
// `error`.
ojson command_op(shell::AppHandle& app, const json& in) {
    const json* cmd = diagnose::field(in, "cmd");
    const json* args = diagnose::field(in, "args");
    if (!cmd || !args) return json_read::to_ordered(error_answer("command needs `cmd` and `args`"));
    if (!cmd->is_string() ||
        (*cmd != "get_diagnostics" && *cmd != "set_manual_rung"))
        return json_read::to_ordered(error_answer("`cmd` is get_diagnostics or set_manual_rung"));
    // The resolver below writes to this local by reference, so it must run before this function
    // returns. A command that answered later would write to a dead object.
    std::optional<shell::Answer> answer;
    shell::CommandCall call{cmd->get<std::string>(), *args,
                            shell::Resolver([&answer](shell::Answer a) { answer = std::move(a); })};
    invoke_dispatch(app, call);
    ojson out = ojson::object();
    // A dispatch that leaves no answer is reported as a failed command, which also keeps the
    // branches below from reading an empty optional.
    if (!answer) {
        out["ok"] = false;
        out["error"] = "";
    } else if (answer->ok) {
        out["ok"] = true;
        out["value"] = std::move(answer->value);
    } else {
        out["ok"] = false;
        out["error"] = answer->error;
    }
    return out;
}

// Holds what lives across input lines. `feed`, `refresh`, `assess` and `snapshot` all work on the
// one `core`, so an answer can depend on the lines before it. `clear` is not given the core and
// does not start it afresh.
struct Tool {
    ladder::DiagnosisCore core = ladder::new_core();
    // The two commands are synchronous and read nothing of the application but their slots.
    shell::AppHandle app{shell::AppPorts{}, nullptr, nullptr, nullptr, shell::Paths{}};

    ojson answer(const json& in) {
        if (!in.is_object()) return json_read::to_ordered(error_answer("a line is one JSON object"));
        const json* op = diagnose::field(in, "op");
        // An `op` that is present but not a text gets the same answer as a missing one.
        if (!op || !op->is_string()) return json_read::to_ordered(error_answer("missing field `op`"));
        const std::string name = op->get<std::string>();
        // Split off because a command's answer is already ordered JSON. The other operations build
        // sorted JSON, which is converted once on the way out.
        if (name == "command") return command_op(app, in);
        return json_read::to_ordered(plain(name, in));
    }

    json plain(const std::string& name, const json& in) {
        if (name == "core") return core_json(core);
        if (name == "clear") {
            ladder::clear_diagnosis_slots();
            return ok_answer();
        }
        if (name == "labels") {
            auto labels = read_labels(in);
            if (!labels) return error_answer(labels.error());
            // Reached only when the whole list was read, so a bad `labels` line leaves the earlier
            // table in place.
            config::replace_rung_labels(std::move(labels).value());
            return ok_answer();
        }
        if (name == "rung_map") return rung_map_op(in);
        if (name == "network_hint") return network_hint_op(in);
        // Tested before `now_ms` is read, so an unknown operation is named as such even when the
        // line has no time. A name added here without a branch of its own below would fall through
        // to the snapshot code at the end.
        if (name != "feed" && name != "refresh" && name != "assess" && name != "snapshot")
            return error_answer("unknown op `" + name + "`");
        auto now = diagnose::read_uint(in, "now_ms", kU64);
        if (!now) return error_answer(now.error());
        if (name == "feed") {
            const json* e = diagnose::field(in, "event");
            if (!e) return error_answer("missing field `event`");
            auto event = diagnose::read_event(*e);
            if (!event) return error_answer(event.error());
            // Time and event have both been read by now, so a bad line leaves the core untouched.
            ladder::core_feed(core, *now, std::move(event).value());
            return ok_answer();
        }
        if (name == "refresh") {
            auto r = ladder::core_refresh(core, *now);
            json list = json::array();
            for (auto d : r.diagnoses) list.push_back(std::string(ladder::name_of(d)));
            json out = json::object();
            out["diagnoses"] = std::move(list);
            out["state"] = std::string(ladder::name_of(r.state));
            return out;
        }
        if (name == "assess") {
            // Kept as a statement of its own so that the history length is read after the
            // assessment. Inside one argument list the order of the two would be unspecified.
            auto v = ladder::core_assess(core, *now);
            return assess_json(v, core.history.size());
        }
        // Only `snapshot` gets this far, as the other timed operations have returned above.
        ladder::store_diag_snapshot(ladder::snapshot_core(core, *now));
        return ok_answer();
    }
};

// An empty line counts as blank. The cast is required because isspace is undefined for negative
// values, which bytes above 127 become where char is signed.
bool blank(const std::string& line) {
    for (char ch : line)
        if (!std::isspace(static_cast<unsigned char>(ch))) return false;
    return true;
}

}  // namespace

// Exits with 2 when given any argument and with 0 at the end of input. A bad line is answered with
// an error and neither stops the loop nor changes the exit code.
int main(int argc, char**) {
    if (argc > 1) {
        std::cerr << "usage: pelbux-diagnose  (JSON lines on stdin, one answer line each)\n";
        return 2;
    }
    std::ios::sync_with_stdio(false);
    Tool tool;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Blank lines get no answer, so a caller that matches answers to lines must not count
        // them.
        if (blank(line)) continue;
        auto parsed = json_read::parse(line);
        ojson out = parsed ? tool.answer(*parsed)
                           : json_read::to_ordered(error_answer("a line is one JSON object"));
        // Flushed after each answer: a caller that waits for it before sending the next line would
        // otherwise hang while the text sat in the buffer.
        std::cout << json_read::dump_compact(out) << '\n' << std::flush;
    }
    return 0;
}
