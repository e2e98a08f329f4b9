// pelbux-ks-rules: the kill switch's block-rule functions behind a command line, for tests and
// for looking at what the firewall would be asked to hold.
//
//   pelbux-ks-rules build|refresh|plan < request.json
//
// Prints one compact JSON value and a line break on stdout and exits 0; a malformed request
// prints a message on stderr, nothing on stdout, and exits 2. See README.md.
#include <cstdint>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/firewall/block_rules.hpp"
#include "common/json_read.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace {

using namespace pelbux;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Exit status for a bad command line or request; main returns 1 instead when stdout cannot be
// written, so callers can tell the two apart.
constexpr int kBadRequest = 2;

// The error side is a finished message: helpers pass it up, some adding a prefix such as "rule: ",
// and main prints it through fail.
template <class T>
using Read = Result<T, std::string>;

int fail(const std::string& message) {
    std::cerr << "pelbux-ks-rules: " << message << "\n";
    return kBadRequest;
}

// Gives back a pointer into obj instead of a copy, so the request must outlive the result. The
// value's type is left for the caller to check.
Read<const json*> need(const json& obj, std::string_view key) {
    const json* v = json_read::member(obj, key);
    if (v == nullptr) return unexpected("missing key \"" + std::string(key) + "\"");
    return v;
}

Read<std::string> need_text(const json& obj, std::string_view key) {
    auto v = need(obj, key);
    if (!v) return unexpected(v.error());
    auto s = json_read::as_string(**v);
    if (!s) return unexpected("\"" + std::string(key) + "\" must be a text");
    return *s;
}

// All or nothing: the first bad element ends the read with an error that quotes it. An empty array
// is accepted and gives an empty list; order and duplicates are kept.
Read<std::vector<uint32_t>> need_addresses(const json& obj, std::string_view key) {
    auto v = need(obj, key);
    if (!v) return unexpected(v.error());
    if (!(*v)->is_array()) return unexpected("\"" + std::string(key) + "\" must be an array");
    std::vector<uint32_t> out;
    for (const auto& e : **v) {
        auto s = json_read::as_string(e);
        // An element that is not text takes the same path as text that does not parse, so 7 is
        // reported as a value that is not a dotted IPv4 address.
        auto a = s ? text::parse_ipv4_u32(*s) : std::nullopt;
        if (!a) return unexpected("\"" + std::string(key) + "\" holds " + json_read::dump_compact(e) +
                                  ", not a dotted IPv4 address");
        out.push_back(*a);
    }
    return out;
}

// The three fields are read first and checked afterwards in the order remote, name, direction, so
// a rule lacking all three is reported for its missing remote.
Read<FirewallRule> read_rule(const json& v) {
    if (!v.is_object()) return unexpected("a rule must be an object");
    auto remote = need_text(v, "remote");
    auto name = need_text(v, "name");
    auto direction = need_text(v, "direction");
    if (!remote) return unexpected("rule: " + remote.error());
    if (!name) return unexpected("rule: " + name.error());
    if (!direction) return unexpected("rule: " + direction.error());
    return FirewallRule{*remote, *name, *direction};
}

// Reads the same three shapes that plan_json writes, so the output of one run can serve as the
// plan of a later refresh. An empty "apply" array still goes through RulePlan::apply.
Read<RulePlan> read_plan(const json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "keep") return RulePlan::keep();
        if (s == "remove") return RulePlan::remove();
        return unexpected("unknown plan \"" + s + "\" (keep, remove or {\"apply\":[...]})");
    }
    if (!v.is_object()) return unexpected("a plan must be \"keep\", \"remove\" or {\"apply\":[...]}");
    auto rules = need(v, "apply");
    if (!rules) return unexpected("plan: " + rules.error());
    if (!(*rules)->is_array()) return unexpected("plan: \"apply\" must be an array of rules");
    std::vector<FirewallRule> out;
    for (const auto& r : **rules) {
        auto rule = read_rule(r);
        if (!rule) return unexpected(rule.error());
        out.push_back(std::move(*rule));
    }
    return RulePlan::apply(std::move(out));
}

// The ordered JSON type keeps insertion order, so each rule prints as remote, name, direction; the
// plain type would sort the keys by name.
ojson rules_json(const std::vector<FirewallRule>& rules) {
    auto out = ojson::array();
    for (const auto& r : rules) {
        ojson o;
        o["remote"] = r.remote;
        o["name"] = r.name;
        o["direction"] = r.direction;
        out.push_back(std::move(o));
    }
    return out;
}

// Keep and Remove become bare texts; only Apply leaves the switch, because it alone has rules to
// carry.
ojson plan_json(const RulePlan& plan) {
    switch (plan.kind) {
        case RulePlan::Kind::Keep:
            return "keep";
        case RulePlan::Kind::Remove:
            return "remove";
        case RulePlan::Kind::Apply:
            break;
    }
    ojson o;
    o["apply"] = rules_json(plan.rules);
    return o;
}

Read<ojson> run_build(const json& req) {
    auto addresses = need_addresses(req, "addresses");
    if (!addresses) return unexpected(addresses.error());
    return rules_json(build_block_rules(*addresses));
}

Read<ojson> run_refresh(const json& req) {
    auto plan_value = need(req, "plan");
    if (!plan_value) return unexpected(plan_value.error());
    auto plan = read_plan(**plan_value);
    if (!plan) return unexpected(plan.error());
    auto allowed = need_addresses(req, "allowed");
    if (!allowed) return unexpected(allowed.error());
    return plan_json(refresh_block_rules(*plan, *allowed));
}

// Fields are checked in the order event, mode, tunnel_up, allowed, and the first fault is the one
// reported. tunnel_up must be a JSON boolean, so 1 or "true" is refused.
Read<ojson> run_plan(const json& req) {
    auto event_text = need_text(req, "event");
    if (!event_text) return unexpected(event_text.error());
    auto event = parse_kill_switch_event(*event_text);
    if (!event) return unexpected("unknown event \"" + *event_text + "\"");
    auto mode_text = need_text(req, "mode");
    if (!mode_text) return unexpected(mode_text.error());
    auto mode = parse_kill_switch_mode(*mode_text);
    if (!mode) return unexpected("unknown mode \"" + *mode_text + "\"");
    auto up = need(req, "tunnel_up");
    if (!up) return unexpected(up.error());
    if (!(*up)->is_boolean()) return unexpected("\"tunnel_up\" must be true or false");
    auto allowed = need_addresses(req, "allowed");
    if (!allowed) return unexpected(allowed.error());
    return plan_json(kill_switch_plan(*event, *mode, (*up)->get<bool>(), *allowed));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: pelbux-ks-rules build|refresh|plan < request.json");
    const std::string_view sub = argv[1];
    // Stays null for an unknown subcommand, which is refused before stdin is read, so a mistyped
    // word never waits for input.
    Read<ojson> (*run)(const json&) = nullptr;
    if (sub == "build") run = run_build;
    if (sub == "refresh") run = run_refresh;
    if (sub == "plan") run = run_plan;
    if (run == nullptr) {
        return fail("unknown subcommand \"" + std::string(sub) + "\" (build, refresh or plan)");
    }
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto req = json_read::parse(input);
    if (!req) return fail("the request is not JSON");
    if (!req->is_object()) return fail("the request must be a JSON object");
    // Nothing reaches stdout before the run has succeeded, which keeps stdout empty on each
    // refused request.
    auto out = run(*req);
    if (!out) return fail(out.error());
    std::cout << json_read::dump_compact(*out) << "\n";
    return std::cout.flush() ? 0 : 1;
}
