// Build time of the relay outbounds and of the whole full-tunnel configuration as the number of
// relays grows (10, 1000, 4000 by default, or the counts given as arguments). Half of the relays
// have literal addresses, half names that do not resolve, so both of the relay lists the routing
// rules take are filled. Each figure is the best of a few runs, in wall-clock and CPU time (the
// second is what a loaded machine does not inflate).
//   relay_bench [count...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/ladder.hpp"
#include "commands/desktop_tun/config/outbounds.hpp"
#include "commands/desktop_tun/config/transports.hpp"
#include "commands/desktop_tun/config/resolve.hpp"
#include "commands/desktop_tun/config/xray_config.hpp"

using nlohmann::json;
using namespace pelbux::config;

namespace {

std::string connect_config(size_t relays) {
    json doc = json::parse(R"({
      "mainServer":{"host":"node.pelbux.example","security":"reality","publicKey":"PK",
        "serverName":"sni.example","transports":[{"kind":"vision","port":443}]}})");
    json list = json::array();
    for (size_t i = 0; i < relays; ++i) {
        json r = {{"port", 443}, {"serverName", "r.example"}, {"publicKey", "RPK"}, {"security", "reality"}};
        if (i % 2 == 0) {
            r["host"] = "10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
                        std::to_string(i & 0xFF);
        } else {
            r["host"] = "relay-" + std::to_string(i) + ".pelbux.example";
        }
        list.push_back(std::move(r));
    }
    doc["relayServers"] = std::move(list);
    return doc.dump();
}

struct Timing {
    double wall_ms = 1e300;
    double cpu_ms = 1e300;
};

template <class F>
Timing best_of(int runs, F&& f) {
    Timing best;
    for (int i = 0; i < runs; ++i) {
        const auto w0 = std::chrono::steady_clock::now();
        const std::clock_t c0 = std::clock();
        f();
        const double cpu = 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
        best.wall_ms = std::min(best.wall_ms, wall);
        best.cpu_ms = std::min(best.cpu_ms, cpu);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> counts = {10, 1000, 4000};
    if (argc > 1) {
        counts.clear();
        for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    // Names resolve to nothing without a lookup: the bench measures the builder, not DNS.
    std::map<std::string, std::optional<uint32_t>, std::less<>> table;
    size_t most = 0;
    for (size_t n : counts) most = std::max(most, n);
    for (size_t i = 1; i < most; i += 2) table["relay-" + std::to_string(i) + ".pelbux.example"] = std::nullopt;
    const TableResolver resolver(std::move(table));

    for (size_t n : counts) {
        XrayConfigInputs in;
        in.server_ipv4 = 0xC6336407;  // 198.51.100.7
        in.xray_port = 443;
        in.vless_uuid = "00000000-0000-4000-8000-000000000000";
        in.server_domain = "node.pelbux.example";
        in.tun_name = "pelbux0";
        in.connect_config = connect_config(n);
        in.tls_fingerprint.fingerprint = "chrome";
        BuildEnv env;
        env.resolver = &resolver;
        env.probe_password = "0123456789abcdef";

        const json doc = json::parse(*in.connect_config);
        in.ladder = build_ladder(doc, in.xray_port);
        size_t outbounds = 0;
        const Timing relays = best_of(3, [&] {
            const auto list = relay_transports(doc);
            outbounds = 0;
            for (size_t j = 0; j < list.size(); ++j) {
                outbounds += build_relay_outbound(list, in.vless_uuid, j, "relay-" + std::to_string(j), FingerprintTexts::same("chrome"), resolver) ? 1 : 0;
            }
        });
        size_t bytes = 0;
        const Timing whole = best_of(3, [&] { bytes = build_tunnel_xray_config(in, env).size(); });
        std::printf("%6zu relays: relay outbounds %8.1f ms (cpu %8.1f ms); whole configuration %8.1f ms (cpu %8.1f ms; "
                    "%zu rungs, %zu bytes)\n",
                    n, relays.wall_ms, relays.cpu_ms, whole.wall_ms, whole.cpu_ms, in.ladder.size(), bytes);
        if (outbounds != n) std::printf("        (only %zu relay outbounds built)\n", outbounds);
    }
    return 0;
}
