// What the route and DNS set-up changed, so that teardown and rebuild can undo exactly that.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "commands/desktop_tun/session/uplink.hpp"

namespace pelbux::session {

struct RouteState {
    std::string tun;
    std::vector<Ipv4> bypass;
    std::string gateway;
    std::string device;
    // The resolver file's previous text when the set-up rewrote it; absent with resolvectl.
    std::optional<std::string> saved_resolv_conf;
};

}  // namespace pelbux::session
