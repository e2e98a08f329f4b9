// pelbux-supervise: the session supervisor over scripted ports on a fake clock, driven by one
// JSON scenario on standard input; JSON lines on standard output. See README.md.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/ladder.hpp"
#include "commands/desktop_tun/config/rung_map.hpp"
#include "commands/desktop_tun/config/freeze_channel.hpp"
#include "commands/desktop_tun/ladder/core_assess.hpp"
#include "commands/desktop_tun/ladder/freeze_watcher.hpp"
#include "commands/desktop_tun/ladder/rung_feed.hpp"
#include "commands/desktop_tun/ladder/supervisor.hpp"
#include "commands/desktop_tun/session/dial_target.hpp"
#include "commands/desktop_tun/session/uplink.hpp"
#include "commands/vpn/tech_log.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace {

using nlohmann::json;
using namespace pelbux;
using namespace pelbux::supervisor;

// Marks a mistake in the scenario. main catches this type and json::exception, prints the message
// on stderr and exits with 2.
struct BadScenario : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Marked as never returning, so helpers with a return value, such as enum_named and kind_named,
// can end on it without a dummy return.
[[noreturn]] void bad(const std::string& what) { throw BadScenario(what); }

// --- Output ---------------------------------------------------------------------------------

struct Out {
    // The one fake time in milliseconds. FakeClock reads and advances it and each output line is
    // stamped with it, so a printed time is the time the supervisor sees.
    int64_t t = 0;
    // Set by the tick hook at the start of a tick and also used to look up that tick's jumps and
    // deposits. It is 0 until the first tick begins.
    uint64_t tick = 0;
    // Takes the object by value because it adds t and tick to it; keys of those names in the
    // caller's object are overwritten. The stamp is the time of the call, so a port that prints
    // before advancing the clock shows its start time.
    void line(json obj, std::optional<int64_t> at = std::nullopt) {
        obj["t"] = at ? *at : t;
        obj["tick"] = tick;
        std::cout << obj.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }
};
// Shared by the clock, the ports and the log; the order of the printed lines is the order of the
// calls.
Out g_out;

// The Unix clock the scripted core lines are counted on (the fake clock's).
uint64_t g_unix_base = 1767225600000ULL;
// A plain function, because deposit_lines hands it over by name as the clock for counted lines.
// run sets g_unix_base to the clock's own base, which keeps this and FakeClock::unix_ms equal. A
// jump that would take the time below zero gives 0 instead of a huge unsigned number.
uint64_t fake_unix_ms() {
    const int64_t v = static_cast<int64_t>(g_unix_base) + g_out.t;
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// --- Reading the scenario -------------------------------------------------------------------

const json& need(const json& v, bool ok, const std::string& what) {
    if (!ok) bad(what + ": wrong type");
    return v;
}
int64_t as_int(const json& v, const std::string& what) {
    need(v, v.is_number_integer(), what);
    return v.get<int64_t>();
}
uint64_t as_uint(const json& v, const std::string& what) {
    // Literal defaults such as json(0) are stored as signed integers, so a signed value is
    // accepted as long as it is not negative. Thus 0 and 443 pass, while -1, 1.0 and "1" are
    // refused.
    need(v, v.is_number_integer() && (v.is_number_unsigned() || v.get<int64_t>() >= 0), what);
    return v.get<uint64_t>();
}
bool as_bool(const json& v, const std::string& what) {
    need(v, v.is_boolean(), what);
    return v.get<bool>();
}
std::string as_text(const json& v, const std::string& what) {
    need(v, v.is_string(), what);
    return v.get<std::string>();
}
// Returns a copy, not a reference. Callers often pass the temporary that json::value() returns,
// and the copy stays valid while they loop over it.
json as_object(const json& v, const std::string& what) { return need(v, v.is_object(), what); }
json as_array(const json& v, const std::string& what) { return need(v, v.is_array(), what); }

// Null stands for an absent value, which lets a scenario write until_ms, stop_at_ms or a state
// time as null.
std::optional<int64_t> as_opt_int(const json& v, const std::string& what) {
    if (v.is_null()) return std::nullopt;
    return as_int(v, what);
}

session::Ipv4 parse_ipv4(const std::string& text, const std::string& what) {
    auto words = text::parse_ipv4(text);
    if (!words) bad(what + ": not an IPv4 address");
    return *words;
}

json uplink_json(const std::optional<Uplink>& u) {
    if (!u) return nullptr;
    return json{{"device", u->device}, {"address", u->address}};
}
// Null means no uplink. A missing device or address becomes an empty text, while one of the wrong
// type is an error that names the field.
std::optional<Uplink> parse_uplink(const json& v, const std::string& what) {
    if (v.is_null()) return std::nullopt;
    as_object(v, what);
    Uplink u;
    u.device = as_text(v.value("device", json("")), what + ".device");
    u.address = as_text(v.value("address", json("")), what + ".address");
    return u;
}

// --- Verdicts -------------------------------------------------------------------------------

template <class E>
E enum_named(const std::string& name, int count, const std::string& what) {
    // Tries the values 0 to count - 1 and compares their printed names, so count must equal the
    // number of enumerators and these must be numbered from 0 without gaps. With count 3 the
    // values 0, 1 and 2 are tried. An enum that grows needs its count raised at the call.
    for (int i = 0; i < count; ++i)
        if (ladder::name_of(static_cast<E>(i)) == name) return static_cast<E>(i);
    bad(what + ": unknown name " + name);
}

// Each field has a default, so {} reads as diagnosis Clean, state Clean, reason ChannelClean, the
// single fact Minutes 0, no rung, no live traffic and strategy Hold. A scenario spells out only
// what it wants to differ.
ladder::CoreVerdict parse_verdict(const json& v) {
    as_object(v, "verdict");
    ladder::CoreVerdict out;
    out.diagnoses.clear();
    for (const auto& d : as_array(v.value("diagnoses", json::array({"Clean"})), "diagnoses"))
        out.diagnoses.push_back(enum_named<ladder::CoreDiagnosis>(as_text(d, "diagnosis"), 7, "diagnosis"));
    // Covers an explicit empty array; a missing key has already received Clean as its default.
    // Either way the list ends up with at least one entry.
    if (out.diagnoses.empty()) out.diagnoses.push_back(ladder::CoreDiagnosis::Clean);
    out.state = enum_named<ladder::CoreState>(as_text(v.value("state", json("Clean")), "state"), 3, "state");
    out.reason = enum_named<ladder::CoreReason>(as_text(v.value("reason", json("ChannelClean")), "reason"), 26, "reason");
    const json facts = v.value("facts", json::array({json::array({"Minutes", 0})}));
    for (const auto& f : as_array(facts, "facts")) {
        if (!f.is_array() || f.size() != 2) bad("facts: wrong type");
        out.facts.emplace_back(enum_named<ladder::CoreFact>(as_text(f[0], "fact"), 17, "fact"),
                               as_uint(f[1], "fact value"));
    }
    const json rung = v.value("rung", json(nullptr));
    if (!rung.is_null()) out.rung = static_cast<uint8_t>(as_uint(rung, "rung"));
    out.traffic_alive = as_bool(v.value("traffic_alive", json(false)), "traffic_alive");
    const json st = v.value("strategy", json("Hold"));
    // Kinds without data are written as a text; SwitchTo and GiveUp carry data and are objects
    // keyed by the kind, as in {"SwitchTo":{"rung":2,"class":"Quality"}}.
    if (st.is_string()) {
        const std::string k = st.get<std::string>();
        if (k == "Hold") out.strategy.kind = ladder::CoreStrategyKind::Hold;
        else if (k == "EnableBypass") out.strategy.kind = ladder::CoreStrategyKind::EnableBypass;
        else if (k == "Rebuild") out.strategy.kind = ladder::CoreStrategyKind::Rebuild;
        else if (k == "Wait") out.strategy.kind = ladder::CoreStrategyKind::Wait;
        else bad("strategy: unknown " + k);
    } else if (st.is_object() && st.contains("SwitchTo")) {
        const json& sw = as_object(st["SwitchTo"], "SwitchTo");
        out.strategy.kind = ladder::CoreStrategyKind::SwitchTo;
        out.strategy.rung = static_cast<uint8_t>(as_uint(sw.value("rung", json(0)), "SwitchTo.rung"));
        out.strategy.switch_class = enum_named<ladder::SwitchClass>(
            as_text(sw.value("class", json("Quality")), "SwitchTo.class"), 3, "class");
        // The target fills the verdict's rung only when the scenario gave none. With a switch to 2
        // and no rung, both are 2; with rung 1 written out, the verdict keeps 1 and the strategy
        // keeps 2.
        if (!out.rung) out.rung = out.strategy.rung;
    } else if (st.is_object() && st.contains("GiveUp")) {
        out.strategy.kind = ladder::CoreStrategyKind::GiveUp;
        out.strategy.terminal = enum_named<ladder::CoreTerminal>(as_text(st["GiveUp"], "GiveUp"), 3, "terminal");
    } else {
        bad("strategy: wrong type");
    }
    return out;
}

// Writes the shape that parse_verdict reads, so a verdict printed in a state line can be pasted
// into a scenario.
json verdict_json(const ladder::CoreVerdict& v) {
    json d = json::array();
    for (auto x : v.diagnoses) d.push_back(std::string(ladder::name_of(x)));
    json facts = json::array();
    for (const auto& [f, n] : v.facts) facts.push_back(json::array({std::string(ladder::name_of(f)), n}));
    json strategy;
    switch (v.strategy.kind) {
        case ladder::CoreStrategyKind::SwitchTo:
            strategy = {{"SwitchTo", {{"rung", v.strategy.rung},
                                      {"class", std::string(ladder::name_of(v.strategy.switch_class))}}}};
            break;
        case ladder::CoreStrategyKind::GiveUp:
            strategy = {{"GiveUp", std::string(ladder::name_of(v.strategy.terminal))}};
            break;
        default:
            strategy = std::string(ladder::name_of(v.strategy.kind));
    }
    return {{"diagnoses", d},
            {"state", std::string(ladder::name_of(v.state))},
            {"strategy", strategy},
            {"reason", std::string(ladder::name_of(v.reason))},
            {"facts", facts},
            {"rung", v.rung ? json(*v.rung) : json(nullptr)},
            {"traffic_alive", v.traffic_alive}};
}

// --- Scripted answers -----------------------------------------------------------------------

class FakeClock;

// One port's script: a plain answer, a sequence, or answers from given instants on.
struct Script {
    json spec;
    // False for a port the scenario does not mention; next then gives the port's own fallback.
    bool present = false;
    size_t calls = 0;

    // A plain spec answers each call alike. With seq the nth call gets the nth entry and the last
    // one repeats: for [A,B] three calls get A, B, B. With at the answer depends on the time of
    // the call. An absent script, an empty seq, or a time before the first at entry gives the
    // fallback.
    json next(int64_t now, const json& fallback) {
        const size_t n = calls++;
        if (!present) return fallback;
        if (spec.is_object() && spec.contains("seq") && spec["seq"].is_array()) {
            const json& seq = spec["seq"];
            if (seq.empty()) return fallback;
            return seq[std::min(n, seq.size() - 1)];
        }
        if (spec.is_object() && spec.contains("at") && spec["at"].is_array()) {
            // Walks the whole list and keeps the last entry whose time has come, so entries must
            // be in rising order of time. For [[0,A],[5000,B]] a call at 4999 gets A and one at
            // 5000 gets B.
            json chosen = fallback;
            for (const auto& e : spec["at"]) {
                if (!e.is_array() || e.size() != 2 || !e[0].is_number_integer()) continue;
                if (e[0].get<int64_t>() <= now) chosen = e[1];
            }
            return chosen;
        }
        return spec;
    }
    // Port time of the wrapper (seq/at objects may carry "ms" for every call).
    int64_t wrapper_ms() const {
        // Reads ms only from a seq or at wrapper. A plain answer's ms belongs to answer_ms, and
        // counting it here as well would charge it twice. A wrapper with 10 around an answer with
        // 50 costs 60 in all.
        if (present && spec.is_object() && (spec.contains("seq") || spec.contains("at")) &&
            spec.contains("ms") && spec["ms"].is_number_integer())
            return spec["ms"].get<int64_t>();
        return 0;
    }
};

int64_t answer_ms(const json& a) {
    if (a.is_object() && a.contains("ms") && a["ms"].is_number_integer()) return a["ms"].get<int64_t>();
    return 0;
}

// --- The fake clock -------------------------------------------------------------------------

class FakeClock final : public SupervisorClock {
  public:
    // Unix time at fake time 0. run copies it to g_unix_base, which must agree with it for counted
    // lines to carry the right time.
    uint64_t unix_base = 1767225600000ULL;
    uint64_t uptime_base = 600000;
    // Once fake time reaches this, advance clears keep_running, even in the middle of a tick.
    // Empty means the scenario sets no such time.
    std::optional<int64_t> stop_at;
    std::map<uint64_t, int64_t> jumps;
    std::map<uint64_t, json> deposits;
    std::shared_ptr<std::atomic<bool>> keep_running;
    std::shared_ptr<session::XrayCounters> counters;
    int sleeps_in_tick = 0;

    int64_t now_ms() override { return g_out.t; }
    uint64_t unix_ms() override {
        const int64_t v = static_cast<int64_t>(unix_base) + g_out.t;
        return v < 0 ? 0 : static_cast<uint64_t>(v);
    }
    // Never below 1: with a base of 600000 and a jump of -700000 the result is 1 rather than a
    // wrapped number.
    uint64_t uptime_ms() override {
        const int64_t v = static_cast<int64_t>(uptime_base) + g_out.t;
        return v < 1 ? 1 : static_cast<uint64_t>(v);
    }
    // No real waiting. The fifth sleep of a tick also takes that tick's jump, so a sleep of 1000
    // with a jump of 60000 moves the clock by 61000. Deposits follow after the clock has moved,
    // and they therefore carry the time at the end of the sleep.
    void sleep_ms(int64_t ms) override {
        ++sleeps_in_tick;
        int64_t d = ms;
        if (sleeps_in_tick == 5 && jumps.count(g_out.tick)) d += jumps[g_out.tick];
        advance(d);
        if (sleeps_in_tick == 5) {
            deposit(g_out.tick);
            deposit_lines(g_out.tick);
        }
    }
    // Each fake delay passes through here, sleeps and port answers alike, so stop_at can take
    // effect during a slow call and not just between ticks.
    void advance(int64_t d) {
        g_out.t += d;
        if (stop_at && g_out.t >= *stop_at) keep_running->store(false);
    }
    // Adds to the counters instead of setting them, so the deposits of several ticks pile up.
    // Absent names change nothing, and a tick without an entry returns at once.
    void deposit(uint64_t tick) {
        auto it = deposits.find(tick);
        if (it == deposits.end()) return;
        const json& o = it->second;
        auto& c = *counters;
        const std::pair<const char*, std::atomic<uint64_t>*> names[] = {
            {"attempts", &c.attempts},
            {"timeouts", &c.timeouts},
            {"resets", &c.resets},
            {"transport_errors", &c.transport_errors},
            {"bind_failures", &c.bind_failures},
            {"resolve_failures", &c.resolve_failures},
            {"x509_mismatches", &c.x509_mismatches},
            {"x509_node_mismatches", &c.x509_node_mismatches},
            {"video_requests", &c.video_requests},
            {"real_certificates", &c.real_certificates},
            {"request_failures", &c.request_failures}};
        for (const auto& [name, cell] : names)
            if (o.contains(name)) cell->fetch_add(o[name].get<uint64_t>());
        // The ledger is a plain structure behind a mutex, unlike the atomics above; state_line
        // takes the same lock to read it.
        std::lock_guard lk(c.ledger.mu);
        if (o.contains("dials")) c.ledger.ledger.dials += o["dials"].get<uint64_t>();
        if (o.contains("failures")) c.ledger.ledger.failures += o["failures"].get<uint64_t>();
        if (o.contains("refusals")) c.ledger.ledger.refusals += o["refusals"].get<uint64_t>();
        if (o.contains("pending"))
            for (const auto& p : o["pending"]) c.ledger.ledger.pending.push_back(p.get<uint64_t>());
        // Given as an age, so the stored time is worked out from the clock now: at Unix time 10000
        // an age of 3000 stores 7000.
        if (o.contains("last_event_ago_ms"))
            c.last_event_ms.store(unix_ms() - o["last_event_ago_ms"].get<uint64_t>());
    }
    // Core output lines, counted as the output readers count them (after the counts above).
    void deposit_lines(uint64_t tick) {
        // Runs after deposit on the same tick, so the scripted lines come on top of the counts
        // already added. The lines go through the real count_xray_line, so its rules decide which
        // counters move.
        auto it = deposits.find(tick);
        if (it == deposits.end() || !it->second.contains("lines")) return;
        for (const auto& l : it->second["lines"])
            session::count_xray_line(*counters, l.get<std::string>(), counters->start_generation.load(),
                                     fake_unix_ms);
    }
};

json dial_target_json(session::XrayCounters& c) {
    const session::DialTexts t = c.copy_dial_texts();
    return {{"node_sni", t.node_sni}, {"relay_sni", t.relay_sni}, {"entry_host", t.entry_host},
            {"entry_address", t.entry_address}};
}

// --- Fake ports -----------------------------------------------------------------------------

class ScriptedRunner final : public session::CommandRunner {
  public:
    // Each call takes one map of command keys to answers (a plain map answers every call).
    Script script;
    std::string tun;
    std::vector<session::Ipv4> bypass;
    FakeClock* clock = nullptr;

    Result<std::string, session::CommandFailure> run(const session::Command& cmd) override {
        json argv = json::array({cmd.program});
        // Keeps the part after the last slash, so /usr/sbin/ip and ip give the same text. Without
        // a slash rfind returns npos, and adding 1 wraps to 0, which keeps the whole name.
        std::string text = cmd.program.substr(cmd.program.rfind('/') + 1);
        for (const auto& a : cmd.args) {
            argv.push_back(a);
            text += " " + a;
        }
        const int64_t start = g_out.t;
        g_out.line({{"kind", "command"}, {"argv", argv}, {"cwd", cmd.cwd ? json(*cmd.cwd) : json(nullptr)}});
        // Picks one map for the whole command, chosen by the start time; the key lookup then
        // happens inside that map. Each command uses up one seq entry, whether a key matches or
        // not.
        const json answers = script.next(start, json::object());
        clock->advance(script.wrapper_ms());
        const json* found = nullptr;
        size_t best = 0;
        for (const auto& [key, a] : answers.items()) {
            // A key matches the full command or a prefix of it that ends at a space: "ip route"
            // matches "ip route show" but not "ip routes".
            const bool match = key == text || (text.size() > key.size() &&
                                               text.compare(0, key.size(), key) == 0 &&
                                               text[key.size()] == ' ');
            // The longest matching key wins, so a scenario can answer "ip" in general and "ip
            // route show" in particular.
            if (match && key.size() >= best) {
                best = key.size();
                found = &a;
            }
        }
        // A command without an answer succeeds with empty output, apart from the route query
        // below.
        int exit = 0;
        std::string out, err;
        if (found) {
            exit = static_cast<int>(found->value("exit", 0));
            out = found->value("stdout", std::string());
            err = found->value("stderr", std::string());
            clock->advance(answer_ms(*found));
        } else if (text == "ip -4 route show") {
            // Answers like an intact route table: two half-range routes through the tunnel and one
            // line per bypass address. Without a scripted answer the route query therefore shows
            // the session's routes in place.
            out = "0.0.0.0/1 dev " + tun + " scope link\n128.0.0.0/1 dev " + tun + " scope link\n";
            for (const auto& b : bypass) out += text::format_ipv4(b) + " via 10.200.0.1 dev veth0\n";
        }
        (void)start;
        // Success returns the trimmed stdout alone; stderr reaches the caller only with a non-zero
        // exit.
        if (exit == 0) return std::string(text::trim(out));
        session::CommandFailure f;
        f.program = cmd.program;
        f.stdout_text = std::string(text::trim(out));
        f.stderr_text = std::string(text::trim(err));
        f.status = "exit status " + std::to_string(exit);
        return unexpected(std::move(f));
    }
};

class FakeSystem final : public SystemPorts {
  public:
    // Only the scenario's names resolve; no lookup ever leaves the tool.
    config::TableResolver names{{}};
    const config::Resolver& resolver() override { return names; }
    // Looked up with operator[], so a port the scenario leaves out gets an empty Script that is
    // not present and answers with its fallback.
    std::map<std::string, Script> scripts;
    ScriptedRunner commands;
    FakeClock* clock = nullptr;
    std::optional<Uplink> session_uplink;
    std::shared_ptr<session::RouteStateCell> route_state;
    std::shared_ptr<const session::SessionConfig> config;

    // The answer is chosen at the time the call starts, and only then does the clock move by the
    // wrapper's time plus the answer's own. Ports that print a line do so before calling this, so
    // that line shows the start.
    json ask(const std::string& port, const json& fallback) {
        Script& s = scripts[port];
        const json a = s.next(g_out.t, fallback);
        clock->advance(s.wrapper_ms() + answer_ms(a));
        return a;
    }
    // Lets a simple answer carry a duration: {"value":true,"ms":40} means true after 40 ms, while
    // a bare true takes no time.
    static json value_of(const json& a) {
        if (a.is_object() && a.contains("value")) return a["value"];
        return a;
    }

    bool child_exited() override {
        const json a = value_of(ask("xray_exited", false));
        return a.is_boolean() && a.get<bool>();
    }
    // One boolean for all addresses, or an object keyed by address with "*" for the rest. For
    // {"*":false,"A":true} only A is bindable; an address that nothing covers is bindable.
    bool address_bindable(const std::string& address) override {
        const json a = value_of(ask("bindable", true));
        if (a.is_boolean()) return a.get<bool>();
        if (a.is_object()) {
            if (a.contains(address) && a[address].is_boolean()) return a[address].get<bool>();
            if (a.contains("*") && a["*"].is_boolean()) return a["*"].get<bool>();
        }
        return true;
    }
    // An answer without device, such as null, is the way to script a lost uplink and comes back as
    // a Network error. The same happens unscripted when the session has no uplink, since the
    // fallback is then null.
    Result<Uplink, DesktopError> main_interface() override {
        const json a = ask("main_interface", uplink_json(session_uplink));
        if (a.is_object() && a.contains("device")) {
            Uplink u;
            u.device = a.value("device", std::string());
            u.address = a.value("address", std::string());
            return u;
        }
        return unexpected(DesktopError{"основной сетевой интерфейс не определён", std::nullopt, ErrorKind::Network});
    }
    session::CommandRunner& runner() override { return commands; }
    // No reading unless the answer has rx, so an unscripted port reports no counters; a missing tx
    // counts as 0.
    std::optional<NetdevCounters> tun_counters(const std::string&) override {
        const json a = ask("netdev", nullptr);
        if (!a.is_object() || !a.contains("rx")) return std::nullopt;
        return NetdevCounters{a.value("rx", uint64_t{0}), a.value("tx", uint64_t{0})};
    }
    // Prints the request, then plays the scripted result on the shared session objects, since no
    // tunnel is built. Success returns the uplink that was passed in and refills the route state
    // from the session configuration.
    Result<std::optional<Uplink>, DesktopError> rebuild(
        const std::optional<Uplink>& uplink, const config::RungSelection& sel) override {
        g_out.line({{"kind", "call"},
                    {"port", "rebuild"},
                    {"uplink", uplink_json(uplink)},
                    {"selection", {{"rung", json::array({sel.rung.relay, sel.rung.node})},
                                   {"local_exit_transport", sel.local_exit_transport},
                                   {"local_exit_off", sel.local_exit_off}}}});
        const json a = ask("rebuild", json{{"ok", true}});
        if (a.is_object() && a.contains("error")) {
            // A failed rebuild leaves no routes behind, so the cell is emptied and a state line
            // then shows route_state as false.
            route_state->take();
            const json& e = a["error"];
            const ErrorKind kind = kind_named(e.value("kind", std::string("ConnectFailed")));
            DesktopError err{"scripted", std::nullopt, kind};
            if (e.contains("user_text") && e["user_text"].is_string())
                err = with_user_text(std::move(err), e["user_text"].get<std::string>());
            return unexpected(std::move(err));
        }
        if (a.is_object() && a.contains("current_path") && a["current_path"].is_string())
            config->current_path->set(a["current_path"].get<std::string>());
        session::RouteState rs;
        rs.tun = config->tun_name;
        rs.bypass = config->bypass_ipv4;
        {
            std::lock_guard lk(route_state->mu);
            route_state->state = rs;
        }
        return uplink;
    }
    void restore_network(const session::RouteState&, bool adapter_gone) override {
        g_out.line({{"kind", "call"}, {"port", "restore_network"}, {"adapter_gone", adapter_gone}});
    }
    void cleanup_routes_for(const std::string& tun) override {
        g_out.line({{"kind", "call"}, {"port", "cleanup_routes_for"}, {"tun", tun}});
    }
    ladder::PreflightResults preflight(const std::vector<config::PreflightNode>&) override {
        g_out.line({{"kind", "call"}, {"port", "preflight"}});
        return scan_results(ask("preflight", json::object()));
    }

    // A scan's result map: {"host:port@sni":{"verdict":NAME,"ms":N},…}.
    static ladder::PreflightResults scan_results(const json& a) {
        // Also used by run for the session's own scan, hence static. A missing or unknown verdict
        // name counts as Timeout.
        ladder::PreflightResults out;
        if (!a.is_object()) return out;
        for (const auto& [key, v] : a.items()) {
            // Also skips the answer's own top-level ms, which is a duration and not an endpoint.
            if (!v.is_object()) continue;
            auto code = ladder::verdict_code_named(v.value("verdict", std::string("Timeout")));
            ladder::ProbeVerdict pv = ladder::ProbeVerdict::of(code.value_or(ladder::VerdictCode::Timeout));
            if (pv.is_ok()) pv.ms = v.value("ms", uint64_t{0});
            out[key] = pv;
        }
        return out;
    }

    // --- The probe runner's and the local exit's network parts ---

    static ladder::ProbeFailure failure_named(const json& v, const std::string& what) {
        const std::string name = as_text(v, what);
        // Only these three failures can be scripted; others are refused, which keeps a misspelt
        // name from passing as a timeout.
        for (auto f : {ladder::ProbeFailure::Timeout, ladder::ProbeFailure::Reset,
                       ladder::ProbeFailure::Refused})
            if (name == ladder::probe_failure_name(f)) return f;
        bad(what + ": unknown failure " + name);
    }

    std::vector<ladder::RaceResult> race(const config::ProbeCredentials&,
                                         const std::vector<size_t>& candidates) override {
        g_out.line({{"kind", "call"}, {"port", "race"}, {"candidates", candidates}});
        const json a = ask("race", json::array());
        std::vector<ladder::RaceResult> out;
        if (!a.is_array()) return out;
        for (const auto& r : a) {
            as_object(r, "race result");
            ladder::RaceResult x;
            x.rung = as_uint(r.value("rung", json(0)), "race.rung");
            if (r.contains("failed")) {
                x.failed = true;
                x.failure = failure_named(r["failed"], "race.failed");
            } else {
                x.ms = as_uint(r.value("ms", json(0)), "race.ms");
            }
            out.push_back(x);
        }
        // Sorted by rung, so the order in which a scenario lists its results has no effect.
        std::sort(out.begin(), out.end(), [](const auto& l, const auto& r) { return l.rung < r.rung; });
        return out;
    }

    // One answer object per round, asked for at the round's first target.
    json round_answer;
    // The script advances per round, not per target: only index 0 calls next, so targets must be
    // probed from index 0 on. Indexes count from 0 while the answer's keys and the printed number
    // count from 1, so index 1 reads key "2".
    ladder::TargetAnswer probe_target(size_t index, const config::ProbeCredentials&,
                                      ladder::milliseconds) override {
        g_out.line({{"kind", "call"}, {"port", "targets"}, {"target", index + 1}});
        if (index == 0) {
            Script& sc = scripts["targets"];
            round_answer = sc.next(g_out.t, json::object());
            clock->advance(sc.wrapper_ms());
        }
        const std::string key = std::to_string(index + 1);
        // A target the answer leaves out fails with a timeout, so an empty or unscripted round is
        // one in which each target timed out.
        const json a = round_answer.is_object() && round_answer.contains(key)
                           ? round_answer[key]
                           : json{{"failed", "Timeout"}, {"text", "read: timed out"}};
        clock->advance(answer_ms(a));
        // The first key found decides, in the order passed, gate_down, unresolved; without any of
        // them the target failed, by default with Timeout.
        if (a.contains("passed")) return ladder::GatePassed{as_uint(a["passed"], "targets.passed")};
        if (a.contains("gate_down"))
            return ladder::GateDown{as_text(a["gate_down"], "targets.gate_down"), a.value("socket_gone", false)};
        if (a.contains("unresolved"))
            return ladder::TargetUnresolved{as_text(a["unresolved"], "targets.unresolved")};
        return ladder::GateFailed{failure_named(a.value("failed", json("Timeout")), "targets.failed"),
                                  as_text(a.value("text", json("")), "targets.text")};
    }

    Result<void, std::string> control_connect(uint32_t address, uint16_t port,
                                              ladder::milliseconds) override {
        g_out.line({{"kind", "call"}, {"port", "control"},
                    {"address", text::format_ipv4(address) + ":" + std::to_string(port)}});
        // Shares the script named control with phone_handshake, so calls of both kinds take
        // entries from one seq. Unscripted, the connection succeeds.
        const json a = ask("control", json{{"ok", true}});
        if (a.is_object() && a.contains("error")) return unexpected(as_text(a["error"], "control.error"));
        return {};
    }
    Result<uint64_t, std::string> phone_handshake(const ValidatedPhoneProxy& phone) override {
        g_out.line({{"kind", "call"}, {"port", "control"},
                    {"phone", text::format_ipv4(phone.ipv4) + ":" + std::to_string(phone.port)}});
        const json a = ask("control", json{{"ok", true}});
        if (a.is_object() && a.contains("error")) return unexpected(as_text(a["error"], "control.error"));
        // Reports the answer's own ms as the handshake time, with a negative one raised to 0.
        // Wrapper time moves the clock but is not part of the returned figure.
        return static_cast<uint64_t>(std::max<int64_t>(0, answer_ms(a)));
    }

    ladder::VolumeReply volume_attempt(size_t mirror, const config::ProbeCredentials& credentials,
                                       ladder::milliseconds) override {
        g_out.line({{"kind", "call"}, {"port", "volume"}, {"mirror", mirror}, {"user", credentials.user}});
        // Unscripted volume attempts are refused connections, not successes, so a scenario must
        // script the ones it wants to pass.
        const json a = ask("volume", json{{"error", "connect: Connection refused"}});
        ladder::VolumeReply r;
        as_object(a, "volume");
        r.ms = static_cast<uint64_t>(std::max<int64_t>(0, answer_ms(a)));
        // An error ends the reply here: only the time and the error text are filled, and status,
        // headers and body are left as a new VolumeReply has them.
        if (a.contains("error")) {
            r.error = as_text(a["error"], "volume.error");
            return r;
        }
        r.status = as_text(a.value("status", json("")), "volume.status");
        for (const auto& h : as_array(a.value("headers", json::array()), "volume.headers"))
            r.headers.push_back(as_text(h, "volume.headers"));
        r.body = as_uint(a.value("body", json(0)), "volume.body");
        r.opening_ms = as_uint(a.value("opening_ms", json(0)), "volume.opening_ms");
        // Without it, the body kept coming until the attempt's end (a slow one, not a stall).
        r.last_byte_ms = as_uint(a.value("last_byte_ms", json(r.ms)), "volume.last_byte_ms");
        // A 200 or 206 is read past its head unless the answer says the head never ended.
        r.head_done = as_bool(a.value("head_done", json(ladder::volume_status_ok(r.status))),
                              "volume.head_done");
        return r;
    }

    bool video_path(const std::vector<std::string>& hosts, ladder::milliseconds,
                    const std::function<void(const std::string&)>&) override {
        g_out.line({{"kind", "call"}, {"port", "video"}, {"hosts", hosts}});
        const json a = ask("video", json{{"ok", true}});
        return as_bool(as_object(a, "video").value("ok", json(true)), "video.ok");
    }

    Result<uint64_t, std::string> direct_exit(const std::string& host, uint16_t port,
                                              const std::string& sni) override {
        g_out.line({{"kind", "call"}, {"port", "direct_exit"},
                    {"address", host + ":" + std::to_string(port)}, {"sni", sni}});
        const json a = ask("direct_exit", json{{"bytes", 16384}});
        as_object(a, "direct_exit");
        if (a.contains("error")) return unexpected(as_text(a["error"], "direct_exit.error"));
        return as_uint(a.value("bytes", json(16384)), "direct_exit.bytes");
    }

    static ErrorKind kind_named(const std::string& name) {
        if (auto k = error_kind_from_name(name)) return *k;
        bad("rebuild.error.kind: unknown " + name);
    }
};

class FakeCore final : public CorePort {
  public:
    bool real = false;
    Script verdicts;
    FakeClock* clock = nullptr;

    // Records each event as JSON before it can reach the core, so a run with scripted verdicts
    // still shows what the supervisor reported.
    void feed(ladder::DiagnosisCore& core, uint64_t now_ms, ladder::CoreEvent event) override {
        json data = json::object();
        std::string name;
        // Each event type sets a name and its fields. A new alternative in the variant needs a
        // branch here, or its line is printed with an empty name and no data.
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, ladder::ProbeOutcome>) {
                    name = "ProbeOutcome";
                    data = {{"code", e.code}, {"value", e.value}, {"ms", e.ms}, {"kind", e.kind}};
                } else if constexpr (std::is_same_v<T, ladder::RungProbe>) {
                    name = "RungProbe";
                    auto code = ladder::verdict_code_from(e.verdict);
                    data = {{"verdict", code ? std::string(ladder::verdict_name(*code)) : "?"},
                            {"ms", e.ms}, {"listed", e.listed},
                            {"relay_group", e.relay_group}, {"rung", e.rung}};
                    if (!e.endpoint.empty()) data["endpoint"] = e.endpoint;
                } else if constexpr (std::is_same_v<T, ladder::PulseCounters>) {
                    name = "PulseCounters";
                    data = {{"attempts", e.attempts}, {"timeouts", e.timeouts}, {"resets", e.resets},
                            {"transport_errors", e.transport_errors},
                            {"resolve_failures", e.resolve_failures}, {"dials", e.dials},
                            {"stalls", e.stalls}};
                    // Written only when above zero, so a plain pulse line stays short and a
                    // missing key reads as 0.
                    if (e.refusals > 0) data["refusals"] = e.refusals;
                    if (e.failures > 0) data["failures"] = e.failures;
                    if (e.rx) data["rx"] = *e.rx;
                } else if constexpr (std::is_same_v<T, ladder::RealCertSeen>) {
                    name = "RealCertSeen";
                    data = {{"rung", e.rung}};
                } else if constexpr (std::is_same_v<T, ladder::VolumeProbe>) {
                    name = "VolumeProbe";
                    data = {{"received", e.received}, {"ms", e.ms}, {"ok", e.ok}};
                    if (!e.answered) data["answered"] = false;
                    if (e.stalled) data["stalled"] = true;
                    data["openings"] = e.openings;
                    data["slow_openings"] = e.slow_openings;
                } else if constexpr (std::is_same_v<T, ladder::TrafficDelta>) {
                    name = "TrafficDelta";
                    data = {{"rx", e.rx}, {"tx", e.tx}, {"interval_ms", e.interval_ms}};
                } else if constexpr (std::is_same_v<T, ladder::NetworkHint>) {
                    name = "NetworkHint";
                } else if constexpr (std::is_same_v<T, ladder::SwitchDone>) {
                    name = "SwitchDone";
                    data = {{"rung", e.rung}};
                } else if constexpr (std::is_same_v<T, ladder::UplinkChanged>) {
                    name = "UplinkChanged";
                    data = {{"code", e.code}};
                } else if constexpr (std::is_same_v<T, ladder::Resumed>) {
                    name = "Resumed";
                    data = {{"gap_ms", e.gap_ms}};
                }
            },
            event);
        g_out.line({{"kind", "feed"}, {"at_ms", now_ms}, {"event", name}, {"data", data}});
        // The event is moved away here, so this must come after the line is printed. With scripted
        // verdicts the core is left unfed.
        if (real) ladder::core_feed(core, now_ms, std::move(event));
    }
    // In real mode the verdicts script is not consulted and the call costs no fake time. Otherwise
    // one script entry is used per call, and without a script parse_verdict turns {} into a clean
    // Hold verdict.
    ladder::CoreVerdict assess(ladder::DiagnosisCore& core, uint64_t now_ms) override {
        g_out.line({{"kind", "assess"}, {"at_ms", now_ms}});
        if (real) return ladder::core_assess(core, now_ms);
        const json a = verdicts.next(g_out.t, json::object());
        clock->advance(verdicts.wrapper_ms() + answer_ms(a));
        return parse_verdict(a);
    }
};

class PrintingEvents final : public EventPort {
  public:
    void emit(const std::string& name, const json& payload) override {
        // The payload is embedded as dumped text, not as nested JSON, so a reader has to parse it
        // a second time.
        g_out.line({{"kind", "event"}, {"name", name}, {"payload", payload.dump()}});
    }
};

class FakeProcess final : public ProcessValues {
  public:
    std::atomic<uint64_t> fresh{0};
    bool freeze = false;
    uint64_t freeze_time = 0;
    std::optional<uint64_t> manual;
    std::atomic<uint64_t>& fresh_config_ms() override { return fresh; }
    ladder::FreezeMark freeze_mark() override { return {freeze, freeze_time}; }
    std::optional<uint64_t> read_manual_rung() override { return manual; }
    void store_snapshot(ladder::DiagnosticsSnapshot snap, const std::atomic<bool>& keep) override {
        // A snapshot offered after the session was told to stop is dropped without a line.
        if (keep.load())
            g_out.line({{"kind", "snapshot"}, {"at_ms", snap.at_ms}, {"session_ms", snap.session_ms}});
    }
    void note_session_carry(ladder::SessionCarry carry) override {
        g_out.line({{"kind", "carry"}, {"asked_at", carry.asked_at}, {"began_at", carry.began_at}});
    }
};

class PrintingLog final : public session::EngineLog {
  public:
    void app_line(const std::string& text) override { g_out.line({{"kind", "log"}, {"line", text}}); }
    void xray_line(const std::string& line) override { app_line(line); }
};

// --- State encoding -------------------------------------------------------------------------

json enc(bool v) { return v; }
// The enc overloads are chosen by field type when STATE_FIELDS is expanded, and each has a dec
// counterpart for reading. A field of a new type needs both.
json enc(uint8_t v) { return v; }
json enc(uint32_t v) { return v; }
json enc(uint64_t v) { return v; }
json enc(int64_t v) { return v; }
json enc(const std::string& v) { return v; }
json enc(const std::vector<int64_t>& v) { return v; }
json enc(const WindowedCount& w) { return {{"total", w.total}, {"at", w.at ? json(*w.at) : json(nullptr)}}; }
json enc(const std::vector<std::pair<int64_t, uint64_t>>& v) {
    json out = json::array();
    for (const auto& [a, n] : v) out.push_back(json::array({a, n}));
    return out;
}
json enc(const TrafficReading& r) {
    // A reading without a time is printed as null; otherwise the array holds time, rx and tx in
    // that order.
    if (!r.at) return nullptr;
    return json::array({*r.at, r.rx, r.tx});
}
json enc(const Uplink& u) { return uplink_json(u); }
json enc(const ladder::CoreVerdict& v) { return verdict_json(v); }
json enc(const std::array<uint64_t, 6>& v) { return v; }
// Has to stay below the overloads it calls: for built-in and std types only the functions declared
// before this point are found.
template <class T>
json enc(const std::optional<T>& v) { return v ? enc(*v) : json(nullptr); }

void dec(const json& j, bool& v, const std::string& w) { v = as_bool(j, w); }
void dec(const json& j, uint8_t& v, const std::string& w) { v = static_cast<uint8_t>(as_uint(j, w)); }
void dec(const json& j, uint32_t& v, const std::string& w) { v = static_cast<uint32_t>(as_uint(j, w)); }
void dec(const json& j, uint64_t& v, const std::string& w) { v = as_uint(j, w); }
void dec(const json& j, int64_t& v, const std::string& w) { v = as_int(j, w); }
void dec(const json& j, std::string& v, const std::string& w) { v = as_text(j, w); }
void dec(const json& j, std::vector<int64_t>& v, const std::string& w) {
    v.clear();
    for (const auto& e : as_array(j, w)) v.push_back(as_int(e, w));
}
void dec(const json& j, WindowedCount& v, const std::string& w) {
    as_object(j, w);
    v.total = as_uint(j.value("total", json(0)), w + ".total");
    v.at = as_opt_int(j.value("at", json(nullptr)), w + ".at");
}
void dec(const json& j, std::vector<std::pair<int64_t, uint64_t>>& v, const std::string& w) {
    v.clear();
    for (const auto& e : as_array(j, w)) {
        if (!e.is_array() || e.size() != 2) bad(w + ": wrong type");
        v.emplace_back(as_int(e[0], w), as_uint(e[1], w));
    }
}
void dec(const json& j, TrafficReading& v, const std::string& w) {
    if (!j.is_array() || j.size() != 3) bad(w + ": wrong type");
    v = {as_int(j[0], w), as_uint(j[1], w), as_uint(j[2], w)};
}
// parse_uplink is empty only for null, which the optional overload below handles before it calls
// this one.
void dec(const json& j, Uplink& v, const std::string& w) { v = *parse_uplink(j, w); }
void dec(const json& j, ladder::CoreVerdict& v, const std::string&) { v = parse_verdict(j); }
void dec(const json& j, std::array<uint64_t, 6>& v, const std::string& w) {
    if (!j.is_array() || j.size() != 6) bad(w + ": wrong type");
    for (size_t i = 0; i < 6; ++i) v[i] = as_uint(j[i], w);
}
template <class T>
void dec(const json& j, std::optional<T>& v, const std::string& w) {
    if (j.is_null()) {
        v.reset();
        return;
    }
    // Decoded into a local first, so the field changes only after the whole value has been read
    // without error. Null clears it instead.
    T inner{};
    dec(j, inner, w);
    v = std::move(inner);
}

// The one list of state fields: state_json expands it to print them and apply_state to read them,
// with the member name as the JSON key. A field added here appears in both, provided enc and dec
// know its type. switch_reason is left out because it sits behind a shared cell.
#define STATE_FIELDS(X)                                                                         \
    X(manual_choice) X(uplink_address) X(heal_attempts) X(last_route_check) X(last_heal_attempt)   \
    X(last_network_check) X(probe_mark_at) X(heal_exhausted) X(leftovers_cleaned)                 \
    X(waiting_for_network) X(rebuild_strategy_done) X(video_samples) X(video_window)              \
    X(exit_off_interval) X(exit_check_at) X(exit_return_check_at) X(exit_returned_at)              \
    X(exit_failures) X(exit_successes) X(exit_configured) X(exit_off) X(exit_in_config)            \
    X(saved_uplink) X(previous_verdict) X(manual_choice_at) X(session_start) X(last_scan)          \
    X(next_probe_at) X(last_pulse_at) X(last_aggregate_at) X(last_rebuild_at) X(probe_round_at)    \
    X(last_sni_note_at) X(last_switch_at) X(traffic_sample) X(tick_rx) X(x509_window)              \
    X(x509_node_window)                                                                           \
    X(last_level) X(current_rung) X(probe_count) X(x509_total) X(pulse_sums) X(probe_deferrals)    \
    X(volume_inconclusive) X(tls_sub_failures) X(clean_ticks) X(hot_switches) X(rebuilds)          \
    X(default_direct) X(probe_started) X(probe_retry) X(volume_urgent) X(confirmed)               \
    X(canary_active) X(dpi_mitm) X(give_up_logged) X(bypass_state)

json state_json(const SupervisorState& s) {
    json out = json::object();
#define ENC(f) out[#f] = enc(s.f);
    STATE_FIELDS(ENC)
#undef ENC
    const SwitchReason r = s.switch_reason->get();
    out["switch_reason"] = {{"kind", r.kind ? json(std::string(switch_reason_text(*r.kind))) : json(nullptr)},
                            {"loss_pct", r.loss_pct},
                            {"minutes", r.minutes},
                            {"set_at", enc(r.set_at)}};
    return out;
}

// Changes only the fields named in the scenario; the rest keep what monitor_state gave them.
void apply_state(SupervisorState& s, const json& j) {
    as_object(j, "state");
    for (const auto& [key, v] : j.items()) {
        bool known = false;
#define DEC(f)                            \
    if (key == #f) {                      \
        dec(v, s.f, "state." #f);         \
        known = true;                     \
    }
        STATE_FIELDS(DEC)
#undef DEC
        if (key == "switch_reason") {
            as_object(v, "state.switch_reason");
            // Starts from an empty reason and replaces the stored one whole, so parts the scenario
            // omits fall back to 0 or null instead of keeping their old value.
            SwitchReason r;
            const json kind = v.value("kind", json(nullptr));
            if (!kind.is_null()) {
                const std::string k = as_text(kind, "switch_reason.kind");
                for (int i = 0; i < 5; ++i)
                    if (switch_reason_text(static_cast<SwitchReasonKind>(i)) == k)
                        r.kind = static_cast<SwitchReasonKind>(i);
                if (!r.kind) bad("switch_reason.kind: unknown " + k);
            }
            r.loss_pct = static_cast<uint32_t>(as_uint(v.value("loss_pct", json(0)), "loss_pct"));
            r.minutes = static_cast<uint32_t>(as_uint(v.value("minutes", json(0)), "minutes"));
            r.set_at = as_opt_int(v.value("set_at", json(nullptr)), "set_at");
            s.switch_reason->set(r);
            known = true;
        }
        // Refusing unknown keys catches a misspelt field, which would otherwise be ignored and
        // leave its default in force.
        if (!known) bad("state: unknown key " + key);
    }
}

// --- The run --------------------------------------------------------------------------------

void check_keys(const json& obj, std::initializer_list<const char*> allowed, const std::string& what) {
    for (const auto& [key, v] : obj.items()) {
        bool ok = false;
        for (const char* a : allowed) ok = ok || key == a;
        if (!ok) bad(what + ": unknown key " + key);
    }
}

// A map of command keys to answers; an answer may name only the keys it knows.
void check_command_map(const json& m, const std::string& what) {
    as_object(m, what);
    for (const auto& [key, a] : m.items()) {
        const std::string w = what + "." + key;
        as_object(a, w);
        check_keys(a, {"exit", "stdout", "stderr", "ms"}, w);
        // The values are discarded: as_int and as_text are called for their type check, so a
        // mistake shows up before the first tick and not in the middle of the run.
        if (a.contains("exit")) as_int(a["exit"], w + ".exit");
        if (a.contains("stdout")) as_text(a["stdout"], w + ".stdout");
        if (a.contains("stderr")) as_text(a["stderr"], w + ".stderr");
        if (a.contains("ms")) as_int(a["ms"], w + ".ms");
    }
}

// The commands port: one map for every run, or {"seq":[M1,…]} (run n gets Mn, later runs the
// last), or {"at":[[T1,M1],…]} (the map of the latest Ti at or before the run's start).
Script commands_script(const json& v) {
    as_object(v, "commands");
    const bool seq = v.contains("seq") && v["seq"].is_array();
    const bool at = v.contains("at") && v["at"].is_array();
    if (!seq && !at) {
        check_command_map(v, "commands");
        return Script{v, true, 0};
    }
    // If both wrappers are given seq wins, and at is then refused as an unknown key.
    check_keys(v, {seq ? "seq" : "at", "ms"}, "commands");
    if (v.contains("ms")) as_int(v["ms"], "commands.ms");
    size_t i = 0;
    for (const auto& e : v[seq ? "seq" : "at"]) {
        const std::string w = std::string("commands.") + (seq ? "seq" : "at") + "[" + std::to_string(i++) + "]";
        if (seq) {
            check_command_map(e, w);
            continue;
        }
        if (!e.is_array() || e.size() != 2) bad(w + ": wrong type");
        as_int(e[0], w);
        check_command_map(e[1], w);
    }
    return Script{v, true, 0};
}

// Watcher mode: watch_foreign_leg over scripted checks on the fake clock.
int run_watcher(const json& sc) {
    // Keys of the supervisor mode, such as session or ports, are refused here, because nothing in
    // this mode would read them.
    check_keys(sc, {"watcher", "process", "stop_at_ms", "until_ms"}, "scenario");
    const json w = as_object(sc["watcher"], "watcher");
    check_keys(w, {"host", "port", "checks"}, "watcher");
    const json process = as_object(sc.value("process", json::object()), "process");
    check_keys(process, {"uptime_base_ms", "unix_base_ms", "fresh_config_ms", "freeze", "manual_rung"},
               "process");
    const std::optional<int64_t> until = as_opt_int(sc.value("until_ms", json(nullptr)), "until_ms");
    const std::optional<int64_t> stop_at = as_opt_int(sc.value("stop_at_ms", json(nullptr)), "stop_at_ms");
    // The watcher runs until keep_running is cleared; without a time for that it never ends.
    if (!until && !stop_at) bad("watcher: needs until_ms or stop_at_ms");
    struct Check {
        uint8_t outcome = 3;
        uint64_t total = 0;
        int64_t ms = 0;
    };
    std::vector<Check> checks;
    for (const auto& c : as_array(w.value("checks", json::array()), "watcher.checks")) {
        as_object(c, "watcher.checks");
        const uint64_t o = as_uint(c.value("outcome", json(3)), "checks.outcome");
        if (o > 3) bad("checks.outcome: not 0-3");
        checks.push_back({static_cast<uint8_t>(o), as_uint(c.value("total", json(0)), "checks.total"),
                          as_int(c.value("ms", json(0)), "checks.ms")});
    }
    // Guarantees one entry, since world.check indexes the list with size() - 1 as its upper bound.
    if (checks.empty()) checks.push_back({});

    auto keep_running = std::make_shared<std::atomic<bool>>(true);
    FakeClock clock;
    clock.keep_running = keep_running;
    clock.stop_at = stop_at;
    clock.uptime_base = as_uint(process.value("uptime_base_ms", json(600000)), "uptime_base_ms");
    auto advance = [&](int64_t d) {
        clock.advance(d);
        if (until && g_out.t >= *until) keep_running->store(false);
    };
    auto channel = config::make_freeze_channel();
    ladder::FreezeWatcherInputs in;
    in.sender = std::move(channel.sender);
    in.host = as_text(w.value("host", json("203.0.113.10")), "watcher.host");
    in.sni = in.host;
    in.port = static_cast<uint16_t>(as_uint(w.value("port", json(443)), "watcher.port"));
    in.log = std::make_shared<PrintingLog>();
    in.keep_running = keep_running;
    ladder::FreezeWatcherWorld world;
    world.check = [&](int n) {
        g_out.line({{"kind", "check"}, {"n", n}});
        // n counts from 1 and the last check repeats: with two checks, n of 1, 2 and 5 use indexes
        // 0, 1 and 1. The line above is printed first, so it shows when the check began.
        const Check& c = checks[std::min<size_t>(static_cast<size_t>(n - 1), checks.size() - 1)];
        advance(c.ms);
        return ladder::FreezeCheck{static_cast<ladder::FreezeOutcome>(c.outcome), c.total};
    };
    world.sleep_second = [&] { advance(1000); };
    world.uptime = [&] { return clock.uptime_ms(); };
    world.publish = [](bool flag, uint64_t time_ms) {
        g_out.line({{"kind", "publish"}, {"flag", flag}, {"time_ms", time_ms}});
    };
    world.sent = [](uint8_t outcome) { g_out.line({{"kind", "channel"}, {"outcome", outcome}}); };
    // Covers an until_ms of 0 or less, which is already reached before the watcher has advanced
    // the clock.
    if (until && g_out.t >= *until) keep_running->store(false);
    ladder::watch_foreign_leg(std::move(in), world);
    g_out.line({{"kind", "end"}, {"ticks", 0}});
    return 0;
}

int run(const std::string& input) {
    auto parsed = json_read::parse(input);
    if (!parsed || !parsed->is_object()) bad("the scenario is not a JSON object");
    const json& sc = *parsed;
    if (sc.contains("watcher")) return run_watcher(sc);
    check_keys(sc, {"session", "state", "deposits", "jumps", "process", "core", "verdicts", "ports",
                    "stop_at_ms", "ticks", "until_ms", "dump"},
               "scenario");
    const json session = as_object(sc.value("session", json::object()), "session");
    const json ports = as_object(sc.value("ports", json::object()), "ports");
    check_keys(ports, {"xray_exited", "bindable", "main_interface", "netdev", "commands", "rebuild",
                       "preflight", "race", "targets", "control", "volume", "video", "direct_exit"},
               "ports");
    const json process = as_object(sc.value("process", json::object()), "process");
    const std::string core_mode = as_text(sc.value("core", json("script")), "core");
    if (core_mode != "script" && core_mode != "real") bad("core: unknown mode");
    const std::string dump = as_text(sc.value("dump", json("end")), "dump");
    if (dump != "end" && dump != "tick") bad("dump: unknown mode");
    // Limits the completed ticks, but only when until_ms is absent.
    const uint64_t ticks = as_uint(sc.value("ticks", json(1)), "ticks");
    const std::optional<int64_t> until = as_opt_int(sc.value("until_ms", json(nullptr)), "until_ms");

    // The session.
    const std::string connect_text = as_text(
        session.value("connect_config",
                      json(R"({"mainServer":{"host":"203.0.113.10","serverName":"node.test"}})")),
        "session.connect_config");
    // Parsed once and reused for the ladder, relay groups, pre-flight nodes, rung map and dial
    // target, so these describe the same configuration.
    const json doc = config::connect_config_or_empty(connect_text);
    auto cfg = std::make_shared<session::SessionConfig>();
    cfg->xray_port = static_cast<uint16_t>(as_uint(session.value("xray_port", json(443)), "xray_port"));
    cfg->sockets = config::default_core_sockets();
    cfg->sockets.api = as_text(session.value("api_socket", json(cfg->sockets.api)), "api_socket");
    cfg->sockets.probe = as_text(session.value("probe_socket", json(cfg->sockets.probe)), "probe_socket");
    // Must follow the probe_socket override above, because it copies the resulting path.
    cfg->probe = {"probe", "0123456789abcdef", cfg->sockets.probe};
    cfg->tun_name = as_text(session.value("tun_name", json("pelbux0")), "tun_name");
    cfg->xray_bin = as_text(session.value("xray_bin", json("/opt/pelbux/bin/xray")), "xray_bin");
    cfg->xray_assets = as_text(session.value("xray_assets", json("/opt/pelbux/bin")), "xray_assets");
    cfg->connect_config = connect_text;
    for (const auto& b : as_array(session.value("bypass_ipv4", json::array({"203.0.113.10"})), "bypass_ipv4"))
        cfg->bypass_ipv4.push_back(parse_ipv4(as_text(b, "bypass_ipv4"), "bypass_ipv4"));
    cfg->server_ipv4 = parse_ipv4(as_text(session.value("server_ipv4", json("203.0.113.10")), "server_ipv4"), "server_ipv4");
    cfg->current_path->set(as_text(session.value("current_path", json("узел 203.0.113.10:443")), "current_path"));
    {
        const json tp = as_object(session.value("tls_profile", json{{"fingerprint", "chrome"}, {"canary", nullptr}, {"off", false}}), "tls_profile");
        config::TlsFingerprint fp;
        fp.fingerprint = as_text(tp.value("fingerprint", json("chrome")), "tls_profile.fingerprint");
        const json canary = tp.value("canary", json(nullptr));
        if (!canary.is_null()) fp.canary = as_text(canary, "tls_profile.canary");
        fp.off = as_bool(tp.value("off", json(false)), "tls_profile.off");
        cfg->tls_profile->set(fp);
    }
    const json phone = session.value("phone", json(nullptr));
    if (!phone.is_null()) {
        as_object(phone, "phone");
        ValidatedPhoneProxy p{};
        p.ipv4 = parse_ipv4(as_text(phone.value("ipv4", json("")), "phone.ipv4"), "phone.ipv4");
        p.port = static_cast<uint16_t>(as_uint(phone.value("port", json(1080)), "phone.port"));
        cfg->phone = p;
    }
    config::Ladder ladder;
    if (session.contains("ladder")) {
        for (const auto& r : as_array(session["ladder"], "ladder")) {
            if (!r.is_array() || r.size() != 2) bad("ladder: wrong type");
            ladder.push_back({as_uint(r[0], "ladder"), as_uint(r[1], "ladder")});
        }
    } else {
        ladder = config::build_ladder(doc, cfg->xray_port);
    }
    // dial_target below uses ladder.front(), so an empty ladder gets one default entry.
    if (ladder.empty()) ladder.push_back({});
    cfg->ladder = ladder;
    config::RelayGroups groups;
    // Groups are worked out from the final ladder, after the default entry was added, so they line
    // up with its rungs. Given ones are taken as they are.
    if (session.contains("relay_groups")) {
        for (const auto& g : as_array(session["relay_groups"], "relay_groups"))
            groups.push_back(static_cast<uint32_t>(as_uint(g, "relay_groups")));
    } else {
        groups = config::rung_relay_groups(doc, ladder);
    }
    const std::optional<Uplink> uplink = parse_uplink(
        session.value("uplink", json{{"device", "veth0"}, {"address", "10.200.0.2"}}), "uplink");

    std::map<std::string, std::optional<uint32_t>, std::less<>> names;
    const json resolve = as_object(session.value("resolve", json::object()), "resolve");
    for (const auto& [host, a] : resolve.items()) {
        // Null keeps the host in the table without an address, which differs from a host that is
        // not listed.
        if (a.is_null()) {
            names[host] = std::nullopt;
        } else {
            names[host] = text::ipv4_host_order(parse_ipv4(as_text(a, "resolve." + host), "resolve." + host));
        }
    }
    const config::TableResolver resolver(names);
    auto counters = session::new_xray_counters();
    {
        session::DialTexts t = session::dial_target(doc, ladder.front().relay, ladder.front().node, cfg->xray_port,
                                                    text::ipv4_host_order(cfg->server_ipv4), resolver);
        // Starts from the computed texts and replaces only the keys given, so a scenario can
        // change node_sni alone.
        if (session.contains("dial_target")) {
            const json& d = as_object(session["dial_target"], "dial_target");
            t.node_sni = as_text(d.value("node_sni", json(t.node_sni)), "dial_target.node_sni");
            t.relay_sni = as_text(d.value("relay_sni", json(t.relay_sni)), "dial_target.relay_sni");
            t.entry_host = as_text(d.value("entry_host", json(t.entry_host)), "dial_target.entry_host");
            t.entry_address = as_text(d.value("entry_address", json(t.entry_address)), "dial_target.entry_address");
        }
        session::set_dial_target(*counters, t.node_sni, t.relay_sni, t.entry_host, t.entry_address);
    }
    auto keep_running = std::make_shared<std::atomic<bool>>(true);
    auto route_state = std::make_shared<session::RouteStateCell>();
    // True by default: the session starts with its routes in place. With false the cell is empty,
    // as after a failed rebuild.
    if (as_bool(session.value("route_state", json(true)), "route_state")) {
        session::RouteState rs;
        rs.tun = cfg->tun_name;
        rs.bypass = cfg->bypass_ipv4;
        route_state->state = rs;
    }

    // The ports.
    auto clock = std::make_shared<FakeClock>();
    clock->keep_running = keep_running;
    clock->counters = counters;
    clock->uptime_base = as_uint(process.value("uptime_base_ms", json(600000)), "uptime_base_ms");
    clock->unix_base = as_uint(process.value("unix_base_ms", json(1767225600000ULL)), "unix_base_ms");
    g_unix_base = clock->unix_base;
    clock->stop_at = as_opt_int(sc.value("stop_at_ms", json(nullptr)), "stop_at_ms");
    for (const auto& j : as_array(sc.value("jumps", json::array()), "jumps")) {
        as_object(j, "jumps");
        // Entries for one tick add up: 1000 and 500 on tick 3 give a jump of 1500.
        clock->jumps[as_uint(j.value("tick", json(0)), "jumps.tick")] += as_int(j.value("add_ms", json(0)), "jumps.add_ms");
    }
    const json deposits = as_object(sc.value("deposits", json::object()), "deposits");
    for (const auto& [k, v] : deposits.items()) {
        as_object(v, "deposits");
        // Checks the types now, because deposit and deposit_lines read the values with no check of
        // their own. pending and lines are lists; all other names must hold unsigned numbers.
        for (const auto& [name, n] : v.items()) {
            if (name == "pending") {
                for (const auto& p : as_array(n, "pending")) as_uint(p, "pending");
            } else if (name == "lines") {
                for (const auto& l : as_array(n, "lines")) as_text(l, "lines");
            } else {
                as_uint(n, "deposits." + name);
            }
        }
        try {
            // JSON object keys are texts, so the tick number is parsed from the key; a key that
            // does not parse is reported as a bad scenario.
            clock->deposits[std::stoull(k)] = v;
        } catch (...) {
            bad("deposits: key is not a tick number");
        }
    }
    auto system = std::make_shared<FakeSystem>();
    system->names = resolver;
    system->clock = clock.get();
    system->session_uplink = uplink;
    system->route_state = route_state;
    system->config = cfg;
    system->commands.clock = clock.get();
    system->commands.tun = cfg->tun_name;
    system->commands.bypass = cfg->bypass_ipv4;
    for (const auto& [name, v] : ports.items()) {
        if (name == "commands") {
            system->commands.script = commands_script(v);
            continue;
        }
        system->scripts[name] = Script{v, true, 0};
    }
    auto core = std::make_shared<FakeCore>();
    core->real = core_mode == "real";
    core->clock = clock.get();
    // Left absent when the scenario has no verdicts, so each assessment then yields the clean Hold
    // verdict; in real mode the script is unused.
    if (sc.contains("verdicts")) core->verdicts = Script{sc["verdicts"], true, 0};
    auto proc = std::make_shared<FakeProcess>();
    proc->fresh.store(as_uint(process.value("fresh_config_ms", json(0)), "fresh_config_ms"));
    {
        const json fz = as_object(process.value("freeze", json{{"flag", false}, {"time_ms", 0}}), "freeze");
        proc->freeze = as_bool(fz.value("flag", json(false)), "freeze.flag");
        proc->freeze_time = as_uint(fz.value("time_ms", json(0)), "freeze.time_ms");
    }
    {
        const json m = process.value("manual_rung", json(nullptr));
        if (!m.is_null()) proc->manual = as_uint(m, "manual_rung");
    }
    auto events = std::make_shared<PrintingEvents>();
    auto log = std::make_shared<PrintingLog>();
    // Technical lines join the same output stream, marked with a [tech] prefix to tell them from
    // the session's log.
    set_tech_log_hook(std::make_shared<const TechLogCallback>(
        [](std::string text) { g_out.line({{"kind", "log"}, {"line", "[tech] " + text}}); }));

    MonitorInputs in;
    in.core = ladder::new_core();
    if (session.contains("carried_ms"))
        in.core.carried_ms = as_uint(session["carried_ms"], "carried_ms");
    in.ladder = ladder;
    in.relay_groups = groups;
    in.preflight_nodes = config::preflight_node_list(doc, cfg->xray_port);
    in.rung_map = config::build_rung_map(doc, ladder, cfg->xray_port);
    in.uplink_address = uplink ? uplink->address : "";
    in.saved_uplink = uplink;
    in.session_start = as_int(session.value("start_ms", json(0)), "start_ms");
    in.connect_config = doc;
    in.log = log;
    in.session_config = cfg;
    in.xray_child = std::make_shared<session::XrayChildCell>();
    in.route_state = route_state;
    in.counters = counters;
    in.keep_running = keep_running;
    in.rebuilding = std::make_shared<std::atomic<bool>>(false);
    in.rebuild_lock = std::make_shared<std::mutex>();
    in.start_rung = as_uint(session.value("start_rung", json(0)), "start_rung");
    in.ports = {clock, system, core, events, proc};

    // The connect's own scan, as the connect feeds it to the core before the supervisor starts.
    if (session.contains("scan")) {
        // The verdicts must be put into the rung map before they are fed from it. This goes to the
        // core directly and not through FakeCore, so no feed lines are printed for it.
        config::rung_map_summary(in.rung_map, FakeSystem::scan_results(as_object(session["scan"], "scan")));
        ladder::feed_rung_verdicts_at(in.core, 0, in.rung_map, in.relay_groups);
    }
    SupervisorState state = monitor_state(std::move(in));
    // Applied after monitor_state has set its defaults, which would otherwise overwrite the
    // scenario's values.
    if (sc.contains("state")) apply_state(state, sc["state"]);
    // Counts filed under tick 0 are there before the first tick reads the counters.
    clock->deposit(0);

    uint64_t done = 0;
    // The hook is attached before the state is moved into s, so it reaches the state through this
    // pointer, set after the move.
    SupervisorState* live = nullptr;
    auto state_line = [&](const SupervisorState& s) {
        json ledger;
        {
            std::lock_guard lk(counters->ledger.mu);
            const auto& l = counters->ledger.ledger;
            ledger = {{"pending", json(std::vector<uint64_t>(l.pending.begin(), l.pending.end()))},
                      {"dials", l.dials},
                      {"failures", l.failures}};
        }
        bool has_routes;
        {
            std::lock_guard lk(route_state->mu);
            has_routes = route_state->state.has_value();
        }
        const config::TlsFingerprint fp = cfg->tls_profile->get();
        g_out.line({{"kind", "state"},
                    {"state", state_json(s)},
                    {"ledger", ledger},
                    {"session", {{"current_path", cfg->current_path->get()},
                                 {"dial_target", dial_target_json(*counters)},
                                 {"tls_profile", {{"fingerprint", fp.fingerprint},
                                                  {"canary", fp.canary ? json(*fp.canary) : json(nullptr)},
                                                  {"off", fp.off}}},
                                 {"route_state", has_routes},
                                 {"keep_running", keep_running->load()},
                                 {"ended_error", cfg->ended_error->get().empty() ? json(nullptr)
                                                                                : json(cfg->ended_error->get())}}},
                    {"process", {{"fresh_config_ms", proc->fresh.load()},
                                 {"freeze", {{"flag", proc->freeze}, {"time_ms", proc->freeze_time}}}}}});
    };
    // The loop owns its state; the tool watches it through the tick hook.
    state.tick_hook = [&](uint64_t tick, bool ended) {
        if (!ended) {
            // If the flag was cleared earlier, the tick number is left alone, so the final lines
            // keep that of the tick before.
            if (!keep_running->load()) return;
            g_out.tick = tick;
            clock->sleeps_in_tick = 0;
            // until_ms is checked at the start of a tick only, so a tick that passes it is not cut
            // short by it; stop_at_ms acts within the tick.
            if (until && g_out.t >= *until) keep_running->store(false);
            return;
        }
        done = tick;
        if (dump == "tick" && live) state_line(*live);
        // With the default of 1, the flag is cleared after tick 1, and the loop then ends once
        // run_tick returns End.
        if (!until && done >= ticks) keep_running->store(false);
    };
    // supervise_session takes the state by value; the tick loop is driven here so the final
    // state can be printed before it is dropped.
    SupervisorState s = std::move(state);
    live = &s;
    // Has no limit of its own: it relies on run_tick returning End, for instance after
    // keep_running was cleared by the tick count, until_ms or stop_at_ms. The order per tick is
    // hook, run_tick, hook; a tick that returns End skips the second hook and is not counted in
    // done.
    for (uint64_t tick = 1;; ++tick) {
        s.tick_hook(tick, false);
        if (run_tick(s) == StepResult::End) break;
        s.tick_hook(tick, true);
    }
    // Printed in both dump modes, so with dump set to tick the last state appears once more.
    state_line(s);
    g_out.line({{"kind", "end"}, {"ticks", done}});
    return 0;
}

}  // namespace

int main() {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    try {
        // Some scripted answers are checked only when a port asks for them, so a run may print
        // lines and still exit with 2.
        return run(input);
    } catch (const BadScenario& e) {
        std::cerr << "pelbux-supervise: " << e.what() << '\n';
        return 2;
    } catch (const json::exception& e) {
        // Reached when a value of an unexpected type is read without going through the as_
        // helpers.
        std::cerr << "pelbux-supervise: " << e.what() << '\n';
        return 2;
    }
}
