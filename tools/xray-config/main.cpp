// pelbux-xray-config: the configuration builders behind a command line, for tests and for
// looking at what the client would hand the core.
//
//   pelbux-xray-config tunnel|phone|summary < request.json
//
// Prints the result on stdout and exits 0; a malformed request prints a message on stderr and
// exits 2.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/summary.hpp"
#include "commands/desktop_tun/config/xray_config.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "request.hpp"

namespace {

using namespace pelbux;

constexpr int kBadRequest = 2;

int fail(const std::string& message) {
    std::cerr << "pelbux-xray-config: " << message << "\n";
    return kBadRequest;
}

config::BuildEnv env_of(const tool::TunnelRequest& r) {
    config::BuildEnv env;
    if (r.resolver) env.resolver = &*r.resolver;
    env.probe_password = r.probe_password;
    return env;
}

int run_tunnel(const json_read::json& req) {
    auto r = tool::read_tunnel_request(req);
    if (!r) return fail(r.error());
    std::cout << config::build_tunnel_xray_config(r->inputs, env_of(*r));
    return 0;
}

int run_phone(const json_read::json& req) {
    auto r = tool::read_phone_request(req);
    if (!r) return fail(r.error());
    config::BuildEnv env;
    env.probe_password = r->probe_password;
    std::cout << config::build_phone_xray_config(r->phone, r->tun_name, r->uplink, r->sockets, env);
    return 0;
}

int run_summary(const json_read::json& req) {
    auto r = tool::read_summary_request(req);
    if (!r) return fail(r.error());
    const auto& in = r->tunnel.inputs;
    // The summary reads the written text back, exactly as the connect routine does.
    const std::string text = config::build_tunnel_xray_config(in, env_of(r->tunnel));
    const auto written = json_read::parse(text, json_read::kWrittenConfigMaxDepth).value_or(json_read::json::object());
    config::SummaryInputs si{r->version, r->server_host, in.server_ipv4, in.tls_fingerprint, r->config_source};
    // Printed as the session log stores them: a control character in a text handed in never
    // makes a line of its own.
    for (const auto& line : config::connection_summary_lines(written, si)) {
        std::cout << text::escape_controls(line) << "\n";
    }
    std::cout << text::escape_controls(config::node_description(written, in.server_ipv4, in.xray_port)) << "\n";
    const auto doc = config::connect_config_or_empty(in.connect_config);
    for (const auto& a : config::ipv4_texts(config::bypass_hosts(std::nullopt, doc, in.server_ipv4))) {
        std::cout << a << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: pelbux-xray-config tunnel|phone|summary < request.json");
    const std::string_view mode = argv[1];
    if (mode != "tunnel" && mode != "phone" && mode != "summary") {
        return fail("unknown mode \"" + std::string(mode) + "\" (tunnel, phone or summary)");
    }
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // A stray ill-formed byte is replaced, as every builder input is, rather than refusing.
    auto req = json_read::parse(text::sanitize_utf8(input));
    if (!req) return fail("the request is not a JSON document");
    try {
        if (mode == "tunnel") return run_tunnel(*req);
        if (mode == "phone") return run_phone(*req);
        return run_summary(*req);
    } catch (const std::exception& e) {
        std::cerr << "pelbux-xray-config: internal error: " << e.what() << "\n";
        return 1;
    }
}
