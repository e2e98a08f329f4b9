// pelbux-probe: the probe primitives, the pre-flight scan and the live-path race behind a
// command line, for tests and for checking endpoints by hand. Each run does one thing and
// prints one compact JSON object line; see README.md for the command lines.
#include <arpa/inet.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/desktop_tun/config/probe_credentials.hpp"
#include "commands/desktop_tun/config/rung_map.hpp"
#include "commands/desktop_tun/ladder/diagnostics_report.hpp"
#include "commands/desktop_tun/ladder/live_race.hpp"
#include "commands/desktop_tun/ladder/preflight_scan.hpp"
#include "commands/desktop_tun/ladder/probes.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace {

using namespace pelbux;
using namespace pelbux::ladder;
using nlohmann::json;

// Exit status for bad arguments, bad stdin and exceptions alike; a probe that ran returns 0 even
// when its verdict is a failure, except echo without a connection, which returns 1.
constexpr int kUsage = 2;
// Caps the connect step of echo, however large the whole budget is.
constexpr milliseconds kEchoConnectLimit{2000};

const char* const kUsageText =
    "usage: pelbux-probe scan HOST PORT SNI\n"
    "       pelbux-probe preflight < [{\"host\":H,\"port\":N,\"sni\":S},...]\n"
    "       pelbux-probe gate SOCKET USER PASSWORD HOST PATH BUDGET_MS\n"
    "       pelbux-probe echo IPV4:PORT HOST PATH BUDGET_MS\n"
    "       pelbux-probe race SOCKET PASSWORD RUNG...\n"
    "       pelbux-probe candidates < {\"verdicts\":[...],\"groups\":[...],\"start\":N,\"max\":N}\n"
    "       pelbux-probe marker\n"
    "       pelbux-probe password\n";

int usage(const std::string& why = {}) {
    if (!why.empty()) std::cerr << "pelbux-probe: " << why << "\n";
    std::cerr << kUsageText;
    return kUsage;
}

// Indent -1 keeps the object on one line, and the replace handler turns invalid UTF-8 in probe
// texts into a replacement character where the default would throw.
void print(const json& j) {
    std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    std::cout.flush();
}

// Accepts a number only if the whole text is used and fits T. For uint16_t, "443" gives 443, while
// "443x", " 443", "-1" and "70000" give nothing.
template <class T>
std::optional<T> number(std::string_view s) {
    T v{};
    if (s.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

uint64_t ms_since(ProbeClock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<milliseconds>(ProbeClock::now() - start).count());
}

// Saturates instead of wrapping, since the JSON output holds 64 bits and ProbeMs may hold more.
uint64_t clamp_ms(ProbeMs ms) {
    return ms > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ms);
}

// Turns a budget into an absolute instant, so a caller that takes it before connecting charges the
// connect time to the same budget.
Deadline budget_deadline(uint64_t budget_ms) {
    // A budget of 0 is a deadline that has already passed.
    if (budget_ms == 0) return ProbeClock::now() - milliseconds(1);
    return ProbeClock::now() + milliseconds(budget_ms);
}

// The result key names which of the three variants came back; bytes appears only for Passed and
// kind only for Failed.
json gate_result_json(const GateResult& r, uint64_t elapsed) {
    json out = json::object();
    out["elapsed_ms"] = elapsed;
    if (const auto* p = std::get_if<GatePassed>(&r)) {
        out["result"] = "Passed";
        out["bytes"] = p->bytes;
    } else if (const auto* f = std::get_if<GateFailed>(&r)) {
        out["result"] = "Failed";
        out["kind"] = probe_failure_name(f->kind);
        out["text"] = f->text;
    } else {
        out["result"] = "GateDown";
        out["text"] = std::get<GateDown>(r).text;
    }
    return out;
}

// A failure is a bare name and a success is {"Ok":{"ms":35}}. The bare text "Ok" is refused
// because a success needs its time, and an object with a second key is refused too.
std::optional<ProbeVerdict> read_verdict(const json& v) {
    if (v.is_string()) {
        const auto code = verdict_code_named(v.get<std::string>());
        if (!code || *code == VerdictCode::Ok) return std::nullopt;
        return ProbeVerdict::of(*code);
    }
    if (!v.is_object() || v.size() != 1) return std::nullopt;
    const json* ok = json_read::get_object(v, "Ok");
    if (!ok) return std::nullopt;
    const auto ms = json_read::get_uint(*ok, "ms");
    if (!ms) return std::nullopt;
    return ProbeVerdict::ok(*ms);
}

std::optional<json> read_stdin_json() {
    const std::string text{std::istreambuf_iterator<char>(std::cin),
                           std::istreambuf_iterator<char>()};
    return json_read::parse(text);
}

int run_scan(const std::vector<std::string_view>& a) {
    if (a.size() != 3) return usage();
    const auto port = number<uint16_t>(a[1]);
    if (!port || a[0].empty() || a[2].empty()) return usage("bad HOST, PORT or SNI");
    // The node takes its fields as host, sni, port, whereas the command line gives HOST PORT SNI.
    const config::PreflightNode node{std::string(a[0]), std::string(a[2]), *port};
    const auto start = ProbeClock::now();
    const auto [key, verdict] = scan_endpoint(node);
    json out = json::object();
    out["elapsed_ms"] = ms_since(start);
    out["key"] = key;
    out["verdict"] = verdict_json(verdict);
    print(out);
    return 0;
}

int run_preflight(const std::vector<std::string_view>& a) {
    if (!a.empty()) return usage();
    const auto doc = read_stdin_json();
    if (!doc || !doc->is_array()) return usage("stdin is not a JSON array");
    std::vector<config::PreflightNode> nodes;
    // All nodes are checked before the scan starts, so one bad entry means that no endpoint is
    // contacted.
    for (const json& item : *doc) {
        const auto host = item.is_object() ? json_read::get_string(item, "host") : std::nullopt;
        const auto sni = item.is_object() ? json_read::get_string(item, "sni") : std::nullopt;
        const json* port = item.is_object() ? json_read::member(item, "port") : nullptr;
        // The parser stores whole numbers from 0 up as unsigned, so -1 and 443.0 fail here; the
        // 65535 limit makes the later cast to uint16_t lossless.
        if (!host || !sni || !port || !port->is_number_unsigned() || port->get<uint64_t>() > 65535)
            return usage("each node needs host (text), port (0-65535) and sni (text)");
        nodes.push_back({*host, *sni, static_cast<uint16_t>(port->get<uint64_t>())});
    }
    const auto start = ProbeClock::now();
    const PreflightResults results = preflight_nodes(nodes);
    json out = json::object();
    out["elapsed_ms"] = ms_since(start);
    json map = json::object();
    for (const auto& [key, verdict] : results) map[key] = verdict_json(verdict);
    out["results"] = std::move(map);
    print(out);
    return 0;
}

int run_gate(const std::vector<std::string_view>& a) {
    if (a.size() != 6) return usage();
    const auto budget = number<uint64_t>(a[5]);
    if (a[0].empty() || !budget) return usage("bad SOCKET or BUDGET_MS");
    // The account is built as user, password, socket, though SOCKET comes first on the command
    // line.
    const GateAccount account{std::string(a[1]), std::string(a[2]), std::string(a[0])};
    const auto start = ProbeClock::now();
    const GateResult r = gate_connect(account, a[3], a[4], budget_deadline(*budget));
    print(gate_result_json(r, ms_since(start)));
    return 0;
}

int run_echo(const std::vector<std::string_view>& a) {
    if (a.size() != 4) return usage();
    // Splits at the last colon, which leaves the address part to the IPv4 parser; a bracketed or
    // IPv6 host fails there.
    const size_t colon = a[0].rfind(':');
    const auto budget = number<uint64_t>(a[3]);
    if (colon == std::string_view::npos || !budget) return usage("bad IPV4:PORT or BUDGET_MS");
    const auto ip = text::parse_ipv4_u32(a[0].substr(0, colon));
    const auto port = number<uint16_t>(a[0].substr(colon + 1));
    if (!ip || !port) return usage("bad IPV4:PORT");
    const auto start = ProbeClock::now();
    // Taken before the connect, so the connect uses up part of the budget. With 5000 ms the
    // connect may take up to 2000 and the probe has what is left; with 300 ms both share the 300.
    const Deadline deadline = budget_deadline(*budget);
    auto connected =
        connect_ipv4(*ip, *port, std::min(milliseconds(*budget), kEchoConnectLimit));
    if (!connected.socket) {
        json out = json::object();
        out["elapsed_ms"] = ms_since(start);
        out["result"] = "NoConnection";
        out["text"] = errno_text(connected.error);
        print(out);
        return 1;
    }
    // The connected socket is moved into the probe and must not be used here afterwards.
    const GateResult r = echo_probe(std::move(connected.socket), a[1], a[2], deadline);
    print(gate_result_json(r, ms_since(start)));
    return 0;
}

int run_race(const std::vector<std::string_view>& a) {
    if (a.size() < 2) return usage();
    if (a[0].empty()) return usage("bad SOCKET");
    std::vector<size_t> rungs;
    // Rungs start at the third argument and may be absent, which races an empty list.
    for (size_t i = 2; i < a.size(); ++i) {
        const auto rung = number<size_t>(a[i]);
        if (!rung) return usage("bad RUNG");
        rungs.push_back(*rung);
    }
    const config::ProbeCredentials credentials{"probe", std::string(a[1]), std::string(a[0])};
    const auto start = ProbeClock::now();
    const auto results = race_probes(credentials, rungs);
    const uint64_t elapsed = ms_since(start);
    json list = json::array();
    // Failure and ms exclude each other: the one that does not apply is printed as null, so each
    // entry has the same four keys.
    for (const RaceResult& r : results) {
        json o = json::object();
        o["rung"] = r.rung;
        o["failed"] = r.failed;
        o["failure"] = r.failed ? json(probe_failure_name(r.failure)) : json(nullptr);
        o["ms"] = r.failed ? json(nullptr) : json(clamp_ms(r.ms));
        list.push_back(std::move(o));
    }
    json out = json::object();
    out["elapsed_ms"] = elapsed;
    out["results"] = std::move(list);
    out["summary"] = race_summary(results);
    print(out);
    return 0;
}

int run_candidates(const std::vector<std::string_view>& a) {
    if (!a.empty()) return usage();
    const auto doc = read_stdin_json();
    if (!doc || !doc->is_object()) return usage("stdin is not a JSON object");
    const json* verdicts = json_read::get_array(*doc, "verdicts");
    const json* groups = json_read::get_array(*doc, "groups");
    const auto start = json_read::get_uint(*doc, "start");
    const auto max = json_read::get_uint(*doc, "max");
    if (!verdicts || !groups || !start || !max)
        return usage("needs verdicts, groups, start and max");
    // One endpoint per rung, each with its given pre-flight verdict.
    config::RungMap map;
    config::PreflightResults preflight;
    for (size_t i = 0; i < verdicts->size(); ++i) {
        const auto v = read_verdict((*verdicts)[i]);
        if (!v) return usage("bad verdict");
        // The same made-up key goes into the rung map and the pre-flight table, for example
        // rung2:443@rung2 for index 2, and that match is what ties a verdict to its rung.
        const std::string key = "rung" + std::to_string(i) + ":443@rung" + std::to_string(i);
        map.endpoint_keys.push_back({key});
        preflight[key] = *v;
    }
    (void)config::rung_map_summary(map, std::move(preflight));
    config::RelayGroups relay_groups;
    for (const json& g : *groups) {
        // Checked against UINT32_MAX before the cast, so an oversized group is refused rather than
        // cut down.
        if (!g.is_number_unsigned() || g.get<uint64_t>() > UINT32_MAX) return usage("bad group");
        relay_groups.push_back(static_cast<uint32_t>(g.get<uint64_t>()));
    }
    const auto list = pick_race_candidates(map, static_cast<size_t>(*start), relay_groups,
                                           static_cast<size_t>(*max));
    json out = json::object();
    out["candidates"] = list;
    print(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view verb = argv[1];
    // Views into argv, which lives as long as main, so the commands can keep them without copying.
    const std::vector<std::string_view> rest(argv + 2, argv + argc);
    try {
        if (verb == "scan") return run_scan(rest);
        if (verb == "preflight") return run_preflight(rest);
        if (verb == "gate") return run_gate(rest);
        if (verb == "echo") return run_echo(rest);
        if (verb == "race") return run_race(rest);
        if (verb == "candidates") return run_candidates(rest);
        // With an extra argument the test fails and control runs on to the usage text at the end.
        if (verb == "marker" && rest.empty()) {
            json out = json::object();
            out["marker"] = std::string(echo_marker());
            print(out);
            return 0;
        }
        if (verb == "password" && rest.empty()) {
            json out = json::object();
            // Asks twice within one process, so the output shows whether the value changes between
            // calls.
            out["first"] = config::probe_password();
            out["second"] = config::probe_password();
            print(out);
            return 0;
        }
    } catch (const std::exception& e) {
        // Also turns an exception from a probe into exit status 2 with its text on stderr.
        return usage(e.what());
    }
    return usage();
}
