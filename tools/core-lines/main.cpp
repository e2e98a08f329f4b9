// pelbux-core-lines: the line handling of the core's output readers behind a command line, on a
// clock of its own, for tests and for looking at how a run of the core's lines is counted.
//
//   pelbux-core-lines < DOC
//
// Prints one compact JSON line per sample on stdout and exits 0; a document it cannot take
// prints a message on stderr and exits 2. See README.md.
#include <cstdint>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/session/output_reader.hpp"
#include "commands/desktop_tun/session/xray_counters.hpp"
#include "commands/dial_ledger/core_line.hpp"
#include "commands/dial_ledger/dial_ledger.hpp"
#include "common/json_read.hpp"
#include "common/result.hpp"

namespace {

using namespace pelbux;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr int kBadDocument = 2;

struct Line {
    uint64_t t = 0;
    std::string text;
};

struct Doc {
    bool phone = false;
    session::DialTexts target;
    std::vector<Line> lines;
    std::vector<uint64_t> samples;
};

template <class T>
using Read = Result<T, std::string>;

// The tool's clock: the time of the line or sample being handled.
uint64_t g_now = 0;
uint64_t tool_clock() {
    return g_now;
}

Read<uint64_t> read_ms(const json& v, const std::string& what) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
        return unexpected(what + " must be a non-negative whole number of milliseconds");
    return v.get<uint64_t>();
}

Read<Doc> read_doc(const json& doc) {
    if (!doc.is_object()) return unexpected(std::string("the document must be a JSON object"));
    Doc d;
    for (const auto& [key, v] : doc.items()) {
        if (key == "phone") {
            if (!v.is_boolean()) return unexpected(std::string("\"phone\" must be true or false"));
            d.phone = v.get<bool>();
        } else if (key == "dial_target") {
            if (!v.is_object()) return unexpected(std::string("\"dial_target\" must be an object"));
            for (const auto& [k, t] : v.items()) {
                std::string* slot = k == "node_sni"        ? &d.target.node_sni
                                    : k == "relay_sni"     ? &d.target.relay_sni
                                    : k == "entry_host"    ? &d.target.entry_host
                                    : k == "entry_address" ? &d.target.entry_address
                                                           : nullptr;
                if (!slot) return unexpected("unknown key \"dial_target." + k + "\"");
                if (!t.is_string()) return unexpected("\"dial_target." + k + "\" must be a text");
                *slot = t.get<std::string>();
            }
        } else if (key == "lines") {
            if (!v.is_array()) return unexpected(std::string("\"lines\" must be an array"));
            for (const auto& l : v) {
                if (!l.is_object()) return unexpected(std::string("each line must be an object"));
                for (const auto& [k, _] : l.items())
                    if (k != "t" && k != "text") return unexpected("unknown key \"lines[]." + k + "\"");
                if (!l.contains("t") || !l.contains("text"))
                    return unexpected(std::string("each line needs \"t\" and \"text\""));
                auto t = read_ms(l["t"], "a line's \"t\"");
                if (!t) return unexpected(t.error());
                if (!l["text"].is_string()) return unexpected(std::string("a line's \"text\" must be a text"));
                if (!d.lines.empty() && *t < d.lines.back().t)
                    return unexpected(std::string("the lines' times must not decrease"));
                d.lines.push_back(Line{*t, l["text"].get<std::string>()});
            }
        } else if (key == "samples") {
            if (!v.is_array()) return unexpected(std::string("\"samples\" must be an array"));
            for (const auto& s : v) {
                auto t = read_ms(s, "a sample");
                if (!t) return unexpected(t.error());
                if (!d.samples.empty() && *t < d.samples.back())
                    return unexpected(std::string("the samples' times must not decrease"));
                d.samples.push_back(*t);
            }
        } else {
            return unexpected("unknown key \"" + key + "\"");
        }
    }
    return d;
}

// The counts at a sample, exactly as the supervisor's tick takes them: the ten line counts since
// the previous sample, then the ledger's drain at the sample's time.
ojson sample(session::XrayCounters& c, uint64_t t) {
    g_now = t;
    const session::LineCounts n = session::take_line_counts(c);
    const DrainResult d = drain_dial_ledger(c.ledger, t);
    ojson out = ojson::object();
    out["t"] = t;
    out["attempts"] = n.attempts;
    out["timeouts"] = n.timeouts;
    out["resets"] = n.resets;
    out["transport_errors"] = n.transport_errors;
    out["bind_failures"] = n.bind_failures;
    out["resolve_failures"] = n.resolve_failures;
    out["x509_mismatches"] = n.x509_mismatches;
    out["x509_node_mismatches"] = n.x509_node_mismatches;
    out["video_requests"] = n.video_requests;
    out["real_certificates"] = n.real_certificates;
    out["request_failures"] = n.request_failures;
    out["dials"] = d.dials;
    out["stalls"] = d.stalls;
    out["refusals"] = d.refusals;
    return out;
}

}  // namespace

int main() {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto parsed = json_read::parse(input);
    if (!parsed) {
        std::cerr << "pelbux-core-lines: the document is not JSON\n";
        return kBadDocument;
    }
    auto doc = read_doc(*parsed);
    if (!doc) {
        std::cerr << "pelbux-core-lines: " << doc.error() << "\n";
        return kBadDocument;
    }
    auto counters = session::new_xray_counters();
    counters->phone_mode.store(doc->phone);
    session::set_dial_target(*counters, doc->target.node_sni, doc->target.relay_sni,
                             doc->target.entry_host, doc->target.entry_address);
    constexpr uint64_t kGeneration = 1;
    size_t next_line = 0;
    // As the readers do: a line without the core's time stamp joins the entry before it, and an
    // entry is counted once the next one starts or no line follows before the sample.
    // An entry is counted at the time of its first line.
    session::LineJoiner joiner;
    uint64_t entry_t = 0;
    auto count = [&](const std::optional<std::string>& entry) {
        g_now = entry_t;
        if (entry) session::count_xray_line(*counters, *entry, kGeneration, tool_clock);
    };
    auto handle_lines_until = [&](std::optional<uint64_t> until) {
        for (; next_line < doc->lines.size() && (!until || doc->lines[next_line].t <= *until); ++next_line) {
            const Line& l = doc->lines[next_line];
            auto line = session::reader_line(l.text);
            if (!line) continue;
            const bool starts = starts_with_core_stamp(*line) || !joiner.holding();
            count(joiner.feed(*line));
            if (starts) entry_t = l.t;
        }
        count(joiner.flush());
    };
    for (uint64_t t : doc->samples) {
        handle_lines_until(t);
        std::cout << sample(*counters, t).dump() << "\n";
    }
    handle_lines_until(std::nullopt);
    std::cout.flush();
    return 0;
}
