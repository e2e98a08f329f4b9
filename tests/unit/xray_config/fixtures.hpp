// Shared fixtures: a resolver that knows only what a test lists, a fixed probe password, and a
// full-tunnel build whose text is parsed back for inspection.
#pragma once
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/xray_config.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace pelbux::config::testing {

using nlohmann::json;

inline uint32_t ip(const char* s) { return *text::parse_ipv4_u32(s); }

inline TableResolver table(std::map<std::string, std::optional<uint32_t>, std::less<>> t = {}) {
    return TableResolver(std::move(t));
}

inline XrayConfigInputs inputs(const std::optional<json>& cc, Ladder ladder = {{0, 0}}) {
    XrayConfigInputs in;
    in.server_ipv4 = ip("198.51.100.7");
    in.xray_port = 443;
    in.vless_uuid = "uuid-1";
    in.server_domain = "node.pelbux.example";
    in.tun_name = "pelbux0";
    if (cc) in.connect_config = cc->dump();
    in.ladder = std::move(ladder);
    in.sockets = core_sockets("/run/pelbux");
    in.selection.rung = in.ladder.empty() ? Rung{} : in.ladder.front();
    in.tls_fingerprint.fingerprint = "hellochrome_120";
    return in;
}

inline json build(const XrayConfigInputs& in, const Resolver& resolver) {
    BuildEnv env;
    env.resolver = &resolver;
    env.probe_password = "00112233aabbccdd";
    auto doc = json_read::parse(build_tunnel_xray_config(in, env));
    EXPECT_TRUE(doc.has_value());
    return doc.value_or(json::object());
}

inline json build(const XrayConfigInputs& in) {
    static const TableResolver none({});
    return build(in, none);
}

inline std::vector<std::string> tags_of(const json& array) {
    std::vector<std::string> out;
    for (const auto& e : array) out.push_back(e.value("tag", std::string("?")));
    return out;
}

inline const json* find_tag(const json& array, const std::string& tag) {
    for (const auto& e : array) {
        if (e.is_object() && e.value("tag", std::string()) == tag) return &e;
    }
    return nullptr;
}

}  // namespace pelbux::config::testing
