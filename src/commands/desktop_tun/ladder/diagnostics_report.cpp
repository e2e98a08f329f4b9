/*
 * Builds the JSON report of the ladder's state from three process-wide sources: the latest
 * diagnosis snapshot, the rung labels and the manual rung. get_diagnostics gathers the three one
 * after another and hands them to diagnostics_report, which depends on its arguments alone. The
 * small helpers turn enum values into names and missing values into JSON null, so a key stays
 * present when its value is unknown.
 */
#include "commands/desktop_tun/ladder/diagnostics_report.hpp"

#include <limits>
#include <string>

#include "commands/desktop_tun/config/rung_label_table.hpp"

namespace pelbux::ladder {
namespace {

using nlohmann::json;

// Clamps before the cast: a value too large for 64 bits would otherwise wrap round and show up as
// a small, believable latency.
uint64_t ms_number(ProbeMs ms) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    return ms > kMax ? kMax : static_cast<uint64_t>(ms);
}

// Tests the optional, not the number, so rung 0 is reported as 0 and only a missing rung becomes
// null.
json optional_number(const std::optional<uint8_t>& v) {
    return v ? json(*v) : json(nullptr);
}

json diagnoses_json(const std::vector<CoreDiagnosis>& list) {
    json out = json::array();
    for (auto d : list) out.push_back(std::string(name_of(d)));
    return out;
}

json history_json(const CoreHistoryEntry& e) {
    json facts = json::array();
    // facts is already an array, so the braces append a two-element array of name and number; on
    // an object the library would take the same braces as a key and its value.
    for (const auto& [fact, n] : e.explanation.facts) facts.push_back({std::string(name_of(fact)), n});
    json explanation = json::object();
    explanation["code"] = std::string(name_of(e.explanation.reason));
    explanation["facts"] = std::move(facts);
    explanation["rung"] = optional_number(e.explanation.rung);
    json out = json::object();
    out["at_ms"] = e.at_ms;
    out["diagnoses"] = diagnoses_json(e.diagnoses);
    out["explanation"] = std::move(explanation);
    out["public"] = std::string(name_of(e.state));
    out["rung"] = optional_number(e.rung);
    out["strategy"] = std::string(name_of(e.strategy));
    return out;
}

json optional_label(const std::optional<config::ServerLabel>& l) {
    return l ? server_label_json(*l) : json(nullptr);
}

}  // namespace

// The two forms differ in type: a success of 120 ms gives {"Ok":{"ms":120}}, a failure gives the
// bare name as a string. A reader has to test the type first.
json verdict_json(const ProbeVerdict& v) {
    if (v.is_ok()) {
        json ms = json::object();
        ms["ms"] = ms_number(v.ms);
        json out = json::object();
        out["Ok"] = std::move(ms);
        return out;
    }
    return std::string(verdict_name(v.code));
}

json server_label_json(const config::ServerLabel& label) {
    json out = json::object();
    out["en"] = label.en;
    out["ru"] = label.ru;
    return out;
}

json diagnostics_report(const DiagnosticsSnapshot& s, const std::vector<config::RungLabel>& labels,
                        std::optional<uint64_t> manual_rung) {
    json out = json::object();
    // The json object sorts its keys itself, so the order of these assignments does not show in
    // the output.
    out["at_ms"] = s.at_ms;
    out["public"] = std::string(name_of(s.public_state));
    out["diagnoses"] = diagnoses_json(s.diagnoses);
    out["current_rung"] = optional_number(s.current_rung);
    // Three states: true, false, and null while no traffic has been measured.
    out["traffic_alive"] = s.traffic_alive ? json(*s.traffic_alive) : json(nullptr);
    json rungs = json::array();
    for (const auto& r : s.rungs) {
        json o = json::object();
        o["current"] = r.current;
        o["ok_streak"] = r.ok_streak;
        o["quarantined"] = r.quarantined;
        o["rung"] = r.rung;
        o["verdict"] = verdict_json(r.verdict);
        // A rung past the table (labels of an older connect) gets no labels.
        if (r.rung < labels.size()) {
            // The rung number is the index into the labels, so their order has to match the
            // ladder's.
            const config::RungLabel& l = labels[r.rung];
            o["direct"] = l.direct;
            o["via"] = optional_label(l.relay);
            o["exit"] = optional_label(l.node);
        } else {
            // With three labels, rung 3 lands here. The same keys are written as above, so rung
            // objects keep one shape; false only fills the place and says nothing about the rung's
            // path.
            o["direct"] = false;
            o["via"] = nullptr;
            o["exit"] = nullptr;
        }
        rungs.push_back(std::move(o));
    }
    out["rungs"] = std::move(rungs);
    json history = json::array();
    for (const auto& e : s.history) history.push_back(history_json(e));
    out["history"] = std::move(history);
    out["scan_rounds"] = s.scan_rounds;
    out["switches_in_session"] = s.switches_in_session;
    out["session_ms"] = s.session_ms;
    out["manual_rung"] = manual_rung ? json(*manual_rung) : json(nullptr);
    return out;
}

json get_diagnostics() {
    // Declared outside the block so that the copy outlives the guard. The block's end releases the
    // snapshot lock before the label and manual rung reads, and a later store cannot change what
    // is reported.
    std::optional<DiagnosticsSnapshot> snapshot;
    {
        auto g = lock_diag_snapshot();
        if (!g.value) return nullptr;
        snapshot = *g.value;
    }
    // Read after the snapshot was copied, so the labels can belong to another connect than the
    // snapshot; diagnostics_report therefore checks each rung against their size.
    const std::vector<config::RungLabel> labels = config::read_rung_labels();
    const std::optional<uint64_t> manual = read_manual_rung();
    return diagnostics_report(*snapshot, labels, manual);
}

// Fills the slot only; the new value shows in the next report that get_diagnostics builds.
void set_manual_rung(std::optional<uint64_t> rung) {
    store_manual_rung(rung);
}

}  // namespace pelbux::ladder
