#include "commands/desktop_tun/config/ladder.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace pelbux::config {

Ladder build_ladder(size_t relay_count, size_t main_count) {
    const size_t n = std::max<size_t>(main_count, 1);
    Ladder ladder;
    if (relay_count == 0) {
        for (size_t p = 0; p < n; ++p) ladder.push_back({0, p});
        return ladder;
    }
    ladder.push_back({0, 0});
    size_t p = 1;
    size_t j = 1;
    while (p < n || j < relay_count) {
        if (p < n) ladder.push_back({0, p++});
        if (j < relay_count) ladder.push_back({j++, 0});
    }
    ladder.push_back({relay_count, 0});
    return ladder;
}

Ladder build_ladder(const json& doc, uint16_t xray_port) {
    return build_ladder(relay_transports(doc).size(), main_transports(doc, xray_port).size());
}

std::vector<PreflightNode> preflight_node_list(const json& doc, uint16_t xray_port) {
    std::vector<PreflightNode> nodes;
    std::set<std::string> seen;
    auto offer = [&](const std::vector<ServerTransport>& list) {
        for (const auto& st : list) {
            auto node = transport_node(st.server, st.transport);
            if (!node) continue;
            if (!seen.insert(node->endpoint_key()).second) continue;
            nodes.push_back(std::move(*node));
        }
    };
    offer(relay_transports(doc));
    offer(main_transports(doc, xray_port));
    return nodes;
}

std::vector<RungLabel> rung_labels(const json& doc, const Ladder& ladder, uint16_t xray_port) {
    const auto relays = relay_transports(doc);
    const auto mains = main_transports(doc, xray_port);
    std::vector<RungLabel> out;
    out.reserve(ladder.size());
    for (const Rung& r : ladder) {
        RungLabel label;
        if (r.relay < relays.size()) label.relay = server_label(relays[r.relay].server);
        if (!mains.empty()) label.node = server_label(mains[std::min(r.node, mains.size() - 1)].server);
        label.direct = r.relay >= relays.size();
        out.push_back(std::move(label));
    }
    return out;
}

}  // namespace pelbux::config
