/*
 * Joins the checks of single endpoints into verdicts for whole rungs and picks the rung a
 * connection starts on. build_rung_map lists the endpoint keys of the rungs, rung_map_summary
 * stores check results under such keys, and rung_verdict combines them on demand for the choosing
 * functions. Ladder, RungMap and RelayGroups are parallel lists joined by rung number, so they
 * have to be built from one ladder in one order; front_extra_port_rungs changes that order and
 * belongs before the other builders.
 */
#include "commands/desktop_tun/config/rung_map.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "common/clock.hpp"
#include "common/json_read.hpp"

namespace pelbux::config {
namespace {

using ladder::VerdictCode;

// B must beat A by more than this to be the start rung: a small gain is not worth leaving the
// first working rung of the ladder.
constexpr ProbeMs kStartMarginMs = 400;

// A node number past the end means the last main server: node 5 of 2 gives index 1. The empty
// check keeps size() - 1 from wrapping. The pointer is valid only as long as mains.
const ServerTransport* main_of(const std::vector<ServerTransport>& mains, const Rung& r) {
    if (mains.empty()) return nullptr;
    return &mains[std::min(r.node, mains.size() - 1)];
}

}  // namespace

// Group 0 means no relay, and a rung past the end of the list counts as such.
uint32_t relay_group_of(const RelayGroups& groups, size_t rung) {
    return rung < groups.size() ? groups[rung] : 0;
}

std::string rung_entry_endpoint(const RungMap& map, size_t rung) {
    if (rung >= map.endpoint_keys.size() || map.endpoint_keys[rung].empty()) return {};
    const std::string& key = map.endpoint_keys[rung].front();  // "host:port@sni"
    return key.substr(0, key.rfind('@'));
}

RungMap build_rung_map(const json& doc, const Ladder& ladder, uint16_t xray_port) {
    const auto relays = relay_transports(doc);
    const auto mains = main_transports(doc, xray_port);
    RungMap map;
    map.endpoint_keys.reserve(ladder.size());
    for (const Rung& r : ladder) {
        std::vector<std::string> keys;
        auto take = [&](const ServerTransport& st) {
            auto node = transport_node(st.server, st.transport);
            if (!node) return;
            std::string key = node->endpoint_key();
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
        };
        if (r.relay < relays.size()) take(relays[r.relay]);
        if (const ServerTransport* m = main_of(mains, r)) take(*m);
        // Pushed even when no endpoint was usable, since the position in endpoint_keys is the rung
        // number.
        map.endpoint_keys.push_back(std::move(keys));
    }
    return map;
}

// A rung works only if its checked endpoints do, so the worst verdict stands for the rung. A
// cached verdict for the rung overrides the stored results, and a rung with nothing checked counts
// as Timeout.
ProbeVerdict rung_verdict(const RungMap& map, size_t rung) {
    if (auto it = map.verdict_cache.find(rung); it != map.verdict_cache.end()) return it->second;
    if (rung >= map.endpoint_keys.size()) return ProbeVerdict::of(VerdictCode::Timeout);
    std::optional<ProbeVerdict> current;
    for (const auto& key : map.endpoint_keys[rung]) {
        auto it = map.preflight.find(key);
        // An endpoint without a result is passed over, so a rung with one checked leg takes that
        // leg's verdict.
        if (it == map.preflight.end()) continue;
        const ProbeVerdict& v = it->second;
        if (!current) {
            current = v;
        } else if (current->is_ok() && v.is_ok()) {
            // Ok 120 and Ok 300 give Ok 300.
            current->ms = std::max(current->ms, v.ms);  // the slower leg decides
        } else if (ladder::verdict_severity(v.code) > ladder::verdict_severity(current->code)) {
            // Ok has severity 0, so a failure replaces it and it never replaces a failure. Reset
            // (3) replaces Timeout (2); equal severity keeps the first.
            current = v;
        }
    }
    return current ? *current : ProbeVerdict::of(VerdictCode::Timeout);
}

std::optional<std::string> rung_map_summary(RungMap& map, PreflightResults results) {
    // Old cached verdicts would hide the new results, as rung_verdict looks in the cache first.
    map.verdict_cache.clear();
    map.preflight = std::move(results);
    std::array<size_t, ladder::kVerdictCodeCount> counts{};
    for (size_t i = 0; i < map.endpoint_keys.size(); ++i)
        ++counts[static_cast<size_t>(rung_verdict(map, i).code)];
    std::string text = std::to_string(counts[0]) + " живых";
    auto part = [&](VerdictCode code, const char* word) {
        const size_t n = counts[static_cast<size_t>(code)];
        if (n > 0) text += ", " + std::to_string(n) + " " + word;
    };
    part(VerdictCode::HandshakeOnly, "без данных");
    part(VerdictCode::Realcert, "подменяются");
    part(VerdictCode::Timeout, "таймаут");
    part(VerdictCode::Reset, "сброс");
    // None means that the text is unchanged; the stored results have been replaced all the same.
    if (text == map.last_summary) return std::nullopt;
    map.last_summary = text;
    return text;
}

std::optional<size_t> first_ok_rung(const RungMap& map) {
    for (size_t i = 0; i < map.endpoint_keys.size(); ++i)
        if (rung_verdict(map, i).is_ok()) return i;
    return std::nullopt;
}

RelayGroups rung_relay_groups(const json& doc, const Ladder& ladder) {
    const auto relays = relay_transports(doc);
    std::vector<std::string> hosts;  // distinct host texts in order of first appearance
    std::vector<uint32_t> relay_group;
    relay_group.reserve(relays.size());
    for (const auto& st : relays) {
        std::string host = json_read::get_string(st.server, "host").value_or("");
        auto it = std::find(hosts.begin(), hosts.end(), host);
        if (it == hosts.end()) {
            hosts.push_back(std::move(host));
            // Taken after the push, so numbering starts at 1 and leaves 0 for no relay. Hosts a,
            // b, a give groups 1, 2, 1; relays without a host share the group of the empty text.
            relay_group.push_back(static_cast<uint32_t>(hosts.size()));
        } else {
            relay_group.push_back(static_cast<uint32_t>(it - hosts.begin() + 1));
        }
    }
    RelayGroups out;
    out.reserve(ladder.size());
    for (const Rung& r : ladder) out.push_back(r.relay < relays.size() ? relay_group[r.relay] : 0);
    return out;
}

// Moves rungs that use an extra port to the front and keeps the relative order within both parts.
// The ports of the main server and the relays form one set, so a port listed by one server also
// lifts rungs that use it on another.
Ladder front_extra_port_rungs(const json& doc, const Ladder& ladder, uint16_t xray_port) {
    std::vector<uint16_t> extra;
    auto collect = [&](const json& server) {
        for (uint16_t p : read_extra_ports(server))
            if (std::find(extra.begin(), extra.end(), p) == extra.end()) extra.push_back(p);
    };
    if (doc.is_object()) {
        if (const json* main = json_read::get_object(doc, "mainServer")) collect(*main);
    }
    for (const json& relay : read_relay_servers(doc)) collect(relay);
    if (extra.empty()) return ladder;

    const auto relays = relay_transports(doc);
    const auto mains = main_transports(doc, xray_port);
    auto on_extra = [&](uint16_t p) { return std::find(extra.begin(), extra.end(), p) != extra.end(); };
    Ladder front;
    Ladder rest;
    for (const Rung& r : ladder) {
        bool in_front = r.relay < relays.size() && on_extra(relays[r.relay].transport.port);
        // Either leg is enough: a rung whose relay is on an ordinary port still moves up when its
        // main server uses an extra one.
        if (const ServerTransport* m = main_of(mains, r); m && on_extra(m->transport.port))
            in_front = true;
        (in_front ? front : rest).push_back(r);
    }
    front.insert(front.end(), rest.begin(), rest.end());
    return front;
}

std::optional<ladder::NetworkHint> read_network_hint(const json& doc) {
    const json* hint = json_read::get_object(doc, "networkHint");
    if (!hint) return std::nullopt;
    ladder::NetworkHint out;
    if (auto name = json_read::get_string(*hint, "expectedDiagnosis"))
        out.expected = ladder::parse_core_diagnosis(*name);
    if (const json* order = json_read::get_array(*hint, "rungOrder")) {
        for (const json& e : *order) {
            if (e.is_number_unsigned() && e.get<uint64_t>() < 256) {
                out.rung_order.push_back(static_cast<uint8_t>(e.get<uint64_t>()));
            } else if (e.is_number_integer() && !e.is_number_unsigned()) {
                // The JSON parser stores non-negative numbers as unsigned, but a document built in
                // code may hold signed ones. Unfit entries are dropped singly: 3, 256, -1, 2 gives
                // 3, 2.
                const int64_t v = e.get<int64_t>();
                if (v >= 0 && v < 256) out.rung_order.push_back(static_cast<uint8_t>(v));
            }
        }
    }
    if (!out.expected && out.rung_order.empty()) return std::nullopt;
    return out;
}

// A clock reading at or before the start gives 0 instead of a huge unsigned value. Subtracting as
// unsigned avoids signed overflow when the two are far apart.
uint64_t elapsed_ms(int64_t start_boot_ms, int64_t now_boot_ms) {
    return now_boot_ms > start_boot_ms
               ? static_cast<uint64_t>(now_boot_ms) - static_cast<uint64_t>(start_boot_ms)
               : 0;
}

uint64_t elapsed_ms(int64_t start_boot_ms) {
    return elapsed_ms(start_boot_ms, clock().boot_ms());
}

std::vector<StartCandidate> candidate_verdicts(const RungMap& map, const std::vector<size_t>& rungs) {
    std::vector<StartCandidate> out;
    out.reserve(rungs.size());
    for (size_t r : rungs) {
        const ProbeVerdict v = rung_verdict(map, r);
        // A failed candidate carries 0 ms, which would look fastest, so ok has to be tested before
        // times are compared.
        out.push_back({r, v.is_ok(), v.is_ok() ? v.ms : 0});
    }
    return out;
}

std::vector<std::pair<size_t, ProbeMs>> keep_ok_candidates(const std::vector<StartCandidate>& list) {
    std::vector<std::pair<size_t, ProbeMs>> out;
    for (const auto& c : list)
        if (c.ok) out.emplace_back(c.rung, c.ms);
    return out;
}

// Keeps a start that already uses a relay, otherwise takes the first working relay rung; with none
// the start stays as it was.
size_t prefer_relay_start(const RungMap& map, size_t start, const RelayGroups& groups) {
    if (relay_group_of(groups, start) != 0) return start;
    for (size_t i = 0; i < map.endpoint_keys.size(); ++i)
        if (relay_group_of(groups, i) != 0 && rung_verdict(map, i).is_ok()) return i;
    return start;
}

uint8_t await_freeze_outcome(std::optional<FreezeReceiver> receiver, int64_t wait_ms) {
    // 255 stands for no outcome, both without a receiver and when the wait ends with nothing.
    if (!receiver) return 255;
    auto got = receiver->receive_for(wait_ms);
    receiver.reset();
    return got ? *got : 255;
}

StartChoice choose_start_rung(const RungMap& map, const RelayGroups& groups,
                              const std::function<uint8_t()>& freeze_outcome) {
    const size_t count = map.endpoint_keys.size();
    const auto a = first_ok_rung(map);
    if (!a) {
        // Asked only when no rung works, so a working ladder never waits for it.
        const uint8_t outcome = freeze_outcome ? freeze_outcome() : 255;
        // The map is read again because the call may take time; if there is still no working rung,
        // the start is rung 0.
        size_t start = first_ok_rung(map).value_or(0);
        if (outcome == 1) start = prefer_relay_start(map, start, groups);
        return {start, std::nullopt};
    }
    std::optional<size_t> b;
    // The rival comes first from another relay group, so that the two do not share a relay host.
    // With groups 1, 1, 2 all working, A is rung 0 and B rung 2; the second loop accepts a rung of
    // the same group.
    for (size_t i = 0; i < count && !b; ++i)
        if (i != *a && relay_group_of(groups, i) != relay_group_of(groups, *a) && rung_verdict(map, i).is_ok())
            b = i;
    for (size_t i = 0; i < count && !b; ++i)
        if (i != *a && rung_verdict(map, i).is_ok()) b = i;

    std::vector<size_t> asked{*a};
    if (b) asked.push_back(*b);
    const auto kept = keep_ok_candidates(candidate_verdicts(map, asked));
    size_t start = *a;
    // The order of asked is kept, so kept[0] is A. With A at 900 ms, B at 500 loses (900 is not
    // below 900) and B at 499 wins.
    if (kept.size() == 2 && kept[1].second + kStartMarginMs < kept[0].second) start = kept[1].first;
    else if (kept.size() == 1) start = kept[0].first;
    return {start, "[desktop] Гонка первого подключения: победила ступень " + std::to_string(start) +
                       "/" + std::to_string(count) +
                       " по времени хендшейка (проигравшая закрыта)"};
}

}  // namespace pelbux::config
