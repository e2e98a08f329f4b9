/*
 * Decides which relay and node pairs a connection may try, and in what order. Transports are read
 * from the document and checked one by one; those that would send traffic in clear are dropped
 * with a note, and the surviving indices are woven into rungs. A rung stores indices into the full
 * transport lists, not the filtered ones, and a relay index equal to the full relay count means a
 * direct connection. Labels must therefore be read against the same document and port as the
 * ladder.
 */
#include "commands/desktop_tun/config/ladder.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <string>

#include "commands/desktop_tun/config/outbounds.hpp"
#include "common/json_read.hpp"

namespace pelbux::config {
namespace {

std::vector<size_t> first_n(size_t n) {
    std::vector<size_t> v(n);
    std::iota(v.begin(), v.end(), size_t{0});
    return v;
}

std::string in_clear_note(std::string_view what, const std::string& desc) {
    return std::string(what) + " " + desc +
           " не взят в лестницу: без TLS/REALITY и без шифрования VLESS id пользователя и весь "
           "трафик шли бы по сети открытым текстом";
}

std::string vision_note(std::string_view what, const std::string& desc, const OutboundForm& f) {
    return std::string(what) + " " + desc + ": Vision ядро несёт только по RAW (tcp) с TLS или " +
           "REALITY, а здесь " + f.transport.net + "/" + (f.security.empty() ? "none" : f.security) +
           " — flow записан пустым, иначе ядро отвергало бы каждый запрос";
}

}  // namespace

// Example: relays {0, 1}, nodes {0, 1, 2} and relay_count 2 give (0,0), (0,1), (1,0), (0,2),
// (2,0). After the first pair, the other nodes behind the first relay alternate with the other
// relays before the first node, and the direct rung comes last.
Ladder build_ladder(const std::vector<size_t>& relays, const std::vector<size_t>& nodes,
                    size_t relay_count) {
    Ladder ladder;
    if (nodes.empty()) return ladder;
    // With no usable relay, every node gets a direct rung.
    if (relays.empty()) {
        for (size_t p : nodes) ladder.push_back({relay_count, p});
        return ladder;
    }
    ladder.push_back({relays[0], nodes[0]});
    size_t p = 1;
    size_t j = 1;
    while (p < nodes.size() || j < relays.size()) {
        if (p < nodes.size()) ladder.push_back({relays[0], nodes[p++]});
        if (j < relays.size()) ladder.push_back({relays[j++], nodes[0]});
    }
    // Uses relay_count rather than relays.size(): with relays {1} left out of two, size 1 would
    // name the second relay instead of a direct connection.
    ladder.push_back({relay_count, nodes[0]});
    return ladder;
}

Ladder build_ladder(size_t relay_count, size_t main_count) {
    // At least one node is assumed, so the ladder is not empty even when main_count is 0.
    return build_ladder(first_n(relay_count), first_n(std::max<size_t>(main_count, 1)), relay_count);
}

LadderPlan plan_ladder(const json& doc, uint16_t xray_port) {
    LadderPlan plan;
    const auto relays = relay_transports(doc);
    const auto mains = main_transports(doc, xray_port);
    static const json kNoServer = nullptr;
    const json* main_server = json_read::get_object(doc, "mainServer");
    std::vector<size_t> nodes;
    // Runs once even when no main transport was parsed, so that rung 0 is still checked.
    for (size_t p = 0; p < std::max<size_t>(mains.size(), 1); ++p) {
        const OutboundForm f = rung_outbound_form(doc, xray_port, p);
        const std::string desc = describe_node(main_server ? *main_server : kNoServer, f.transport);
        if (carries_in_clear(f)) {
            plan.notes.push_back(in_clear_note("транспорт узла", desc));
            continue;
        }
        // A dropped Vision flow only adds a note; the transport stays usable, unlike one that
        // would carry traffic in clear.
        if (f.vision_dropped) plan.notes.push_back(vision_note("транспорт узла", desc, f));
        nodes.push_back(p);
    }
    std::vector<size_t> usable_relays;
    for (size_t j = 0; j < relays.size(); ++j) {
        const OutboundForm f = *relay_outbound_form(relays, j);
        const std::string desc = describe_node(relays[j].server, f.transport);
        if (carries_in_clear(f)) {
            plan.notes.push_back(in_clear_note("транспорт ретранслятора", desc));
            continue;
        }
        if (f.vision_dropped) plan.notes.push_back(vision_note("транспорт ретранслятора", desc, f));
        usable_relays.push_back(j);
    }
    // The local exit's transports only contribute notes and do not change the ladder.
    if (local_exit_configured(doc)) {
        const json& noloc = *json_read::get_object(doc, "nolocServer");
        const uint16_t port = read_u16(noloc, "port").value_or(0);
        // Only an absent or non-text flow takes the Vision default; an explicitly empty one stays
        // empty.
        const std::string flow = json_read::get_string(noloc, "flow").value_or(std::string(kVisionFlow));
        const uint16_t xhttp_port = read_u16(noloc, "xhttpPort").value_or(0);
        for (const Transport& t : parse_transports(noloc, port, "tcp", "reality", flow, xhttp_port)) {
            const OutboundForm f = local_exit_form(t);
            if (f.vision_dropped)
                plan.notes.push_back(vision_note("транспорт локального выхода", describe_node(noloc, t), f));
        }
    }
    // Passes the unfiltered relay count, which is what marks a direct rung.
    plan.ladder = build_ladder(usable_relays, nodes, relays.size());
    return plan;
}

Ladder build_ladder(const json& doc, uint16_t xray_port) { return plan_ladder(doc, xray_port).ladder; }

// Lists the endpoints to probe, each once. Relays are offered first, so a main transport with the
// same endpoint key as a relay is skipped. The list is built from the transports, not from the
// ladder, so a position in it is not a rung number.
std::vector<PreflightNode> preflight_node_list(const json& doc, uint16_t xray_port) {
    std::vector<PreflightNode> nodes;
    std::set<std::string> seen;
    auto offer = [&](const std::vector<ServerTransport>& list) {
        for (const auto& st : list) {
            auto node = transport_node(st.server, st.transport);
            if (!node) continue;
            // The key must be taken before the node is moved into the list.
            if (!seen.insert(node->endpoint_key()).second) continue;
            nodes.push_back(std::move(*node));
        }
    };
    offer(relay_transports(doc));
    offer(main_transports(doc, xray_port));
    return nodes;
}

// Returns one label per rung, in ladder order, so both can be walked with the same index.
std::vector<RungLabel> rung_labels(const json& doc, const Ladder& ladder, uint16_t xray_port) {
    const auto relays = relay_transports(doc);
    const auto mains = main_transports(doc, xray_port);
    std::vector<RungLabel> out;
    out.reserve(ladder.size());
    for (const Rung& r : ladder) {
        RungLabel label;
        if (r.relay < relays.size()) label.relay = server_label(relays[r.relay].server);
        // The emptiness test keeps size() - 1 from wrapping around. A node index past the end
        // takes the last transport's label.
        if (!mains.empty()) label.node = server_label(mains[std::min(r.node, mains.size() - 1)].server);
        label.direct = r.relay >= relays.size();
        out.push_back(std::move(label));
    }
    return out;
}

}  // namespace pelbux::config
