// The connect configuration as the service sends it, through everything that reads it before the
// core starts: the ladder, the day's fingerprint, the full-tunnel build (first and last rung,
// with and without an uplink), the summary read back from the written text, and phone mode.
// Names resolve only from a fixed table, so no input ever reaches the system resolver.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/ladder.hpp"
#include "commands/desktop_tun/config/summary.hpp"
#include "commands/desktop_tun/config/xray_config.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace pelbux;
using pelbux::json_read::json;

// 2024-03-01 00:00:00 UTC: a fixed day keeps every run of an input the same.
constexpr int64_t kWallMs = 1709251200000;
constexpr uint16_t kXrayPort = 443;
constexpr uint32_t kServerIpv4 = 0xC6336407;  // 198.51.100.7

const config::TableResolver& resolver() {
    static const config::TableResolver table({
        {"relay.example", 0xCB007105u},  // 203.0.113.5
        {"exit.example", 0xCB007109u},   // 203.0.113.9
        {"gone.example", std::nullopt},
    });
    return table;
}

config::BuildEnv env() {
    config::BuildEnv e;
    e.resolver = &resolver();
    e.probe_password = "00112233aabbccdd";
    return e;
}

// The written text must always be one JSON object. Values copied from the connect configuration
// (mux, sniffing) keep their own nesting three levels down, so a document near the reading limit
// gives a text a few levels past it; the check allows for that.
constexpr int kCopiedValueDepth = 3;

json written(const std::string& text) {
    auto doc = json_read::parse(text, json_read::kDefaultMaxDepth + kCopiedValueDepth);
    PELBUX_FUZZ_CHECK(doc.has_value());
    PELBUX_FUZZ_CHECK(doc->is_object());
    return *doc;
}

void tunnel(const std::string& cc_text, const json& doc) {
    config::XrayConfigInputs in;
    in.server_ipv4 = kServerIpv4;
    in.xray_port = kXrayPort;
    in.vless_uuid = "uuid-1";
    in.server_domain = "node.pelbux.example";
    in.tun_name = "pelbux0";
    in.connect_config = cc_text;
    in.ladder = config::build_ladder(doc, kXrayPort);
    in.sockets = config::core_sockets("/run/pelbux");
    in.tls_fingerprint =
        config::fingerprint_of_the_day(config::fingerprint_name(doc, in.server_domain), kWallMs);
    PELBUX_FUZZ_CHECK(!in.ladder.empty());
    (void)config::preflight_node_list(doc, kXrayPort);
    (void)config::rung_labels(doc, in.ladder, kXrayPort);

    const auto e = env();
    for (int variant = 0; variant < 2; ++variant) {
        if (variant == 0) {
            in.selection.rung = in.ladder.front();
        } else {
            in.selection.rung = in.ladder.back();
            in.selection.local_exit_transport = 1;
            in.selection.local_exit_off = true;
            in.uplink = Uplink{"wlan0", "192.168.1.20"};
            in.tls_fingerprint.off = true;
        }
        const std::string text = config::build_tunnel_xray_config(in, e);
        const json config = written(text);
        // The same inputs always give the same bytes (once is enough: the builds are costly).
        if (variant == 0) PELBUX_FUZZ_CHECK(config::build_tunnel_xray_config(in, e) == text);
        config::SummaryInputs si{"1.0.0", "node.pelbux.example", kServerIpv4, in.tls_fingerprint,
                                 std::string("server")};
        (void)config::connection_summary_lines(config, si);
        (void)config::node_description(config, kServerIpv4, kXrayPort);
    }
    const json summary_doc = config::connect_config_or_empty(cc_text);
    (void)config::ipv4_texts(config::bypass_hosts(std::nullopt, summary_doc, kServerIpv4));
}

// Phone mode takes no connect configuration; the stored login texts are the outside input.
void phone(std::string_view bytes) {
    const size_t half = bytes.size() / 2;
    ValidatedPhoneProxy p;
    p.username = std::string(text::trim(bytes.substr(0, half)));
    p.password = std::string(bytes.substr(half));
    p.ipv4 = {192, 168, 43, 1};
    p.port = 1080;
    const auto e = env();
    for (const std::optional<Uplink>& uplink :
         {std::optional<Uplink>{}, std::optional<Uplink>{Uplink{"wlan0", "192.168.43.20"}}}) {
        (void)written(config::build_phone_xray_config(p, "pelbux0", uplink, config::core_sockets("/run/pelbux"), e));
    }
    (void)config::phone_summary_lines("1.0.0", p);
    (void)config::bypass_hosts(p, json::object(), kServerIpv4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzz::as_text(data, size));
    const auto parsed = config::parse_connect_config(text);
    const json doc = config::tunnel_config_document(text);
    if (parsed) PELBUX_FUZZ_CHECK(doc == *parsed);
    (void)config::read_relay_servers(doc);
    (void)config::noloc_probe_hosts(doc);
    tunnel(text, doc);
    phone(text);
    return 0;
}
