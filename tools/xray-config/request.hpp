// Reading the tool's JSON requests into the builders' inputs. A request that lacks a key or
// holds one of another type is refused with a message naming the key.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/phone_target.hpp"
#include "commands/desktop_tun/config/resolve.hpp"
#include "commands/desktop_tun/config/summary.hpp"
#include "commands/desktop_tun/config/xray_config.hpp"
#include "common/result.hpp"

namespace pelbux::tool {

using nlohmann::json;

struct TunnelRequest {
    config::XrayConfigInputs inputs;
    std::optional<std::string> probe_password;
    std::optional<config::TableResolver> resolver;  // present when the request has "resolve"
};

struct PhoneRequest {
    ValidatedPhoneProxy phone;
    std::string tun_name;
    std::optional<Uplink> uplink;
    config::CoreSockets sockets;
    std::optional<std::string> probe_password;
};

struct SummaryRequest {
    TunnelRequest tunnel;
    std::string server_host;
    std::optional<std::string> config_source;
    std::string version;
};

Result<TunnelRequest, std::string> read_tunnel_request(const json& req);
Result<PhoneRequest, std::string> read_phone_request(const json& req);
Result<SummaryRequest, std::string> read_summary_request(const json& req);

}  // namespace pelbux::tool
