/*
 * Builds a fixed JSON answer without touching any state; the ordered object keeps its keys in
 * insertion order.
 */
#include "commands/vpn/desktop_stubs.hpp"

namespace pelbux {

nlohmann::ordered_json oem_autostart_settings() {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["opened"] = false;
    v["vendor"] = "";
    v["screen"] = "";
    v["manufacturer"] = "";
    v["model"] = "";
    return v;
}

}  // namespace pelbux
