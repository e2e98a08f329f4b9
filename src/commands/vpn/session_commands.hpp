// connect_vpn, disconnect_vpn and the status queries over the managed state.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "commands/vpn/desktop_error.hpp"
#include "commands/vpn/xray_state.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/call.hpp"

namespace pelbux {

// Labels of blocking jobs as the crash text names them.
inline constexpr std::string_view kJobTeardownPrevious = "остановка прошлой сессии";
inline constexpr std::string_view kJobConnect = "подключение";
inline constexpr std::string_view kJobDisconnect = "отключение";

// How long a disconnect or an exit waits for the connects it cancelled to take down what they
// had made: a connect notices the cancel at its next step (a device wait of 10 s at most, a
// probe round of a few seconds).
inline constexpr std::chrono::seconds kCancelledConnectWait{45};

struct ConnectArgs {
    std::string server_host;
    std::string server_name;
    std::string server_domain;
    uint16_t xray_port = 0;
    std::string vless_uuid;
    std::optional<std::string> connect_config;
    std::optional<std::string> config_source;
    // Accepted from the page and deliberately not used by the backend.
    std::optional<std::string> auth_token;
    std::optional<bool> via_ru;
    std::optional<std::string> config_rev;
};

asio::awaitable<shell::Answer> connect_vpn(shell::AppHandle& app, std::shared_ptr<XrayState> state,
                                           ConnectArgs args);
asio::awaitable<shell::Answer> disconnect_vpn(shell::AppHandle& app,
                                              std::shared_ptr<XrayState> state);

// Blocking: waits for connects that were cancelled to end (each at most kCancelledConnectWait);
// one that does not is named in the technical log (it can no longer store its session).
void await_cancelled_connects(const std::vector<std::shared_ptr<PendingConnect>>& connects);

bool get_vpn_status(XrayState& state);
nlohmann::ordered_json get_vpn_state(XrayState& state);
std::optional<std::string> get_connected_server(const XrayState& state);

// The user's text for a blocking job that ended abnormally; the detail goes to the technical log.
std::string worker_crash_message(std::string_view label, std::string_view description);
// The same as a failure answer with its kind (ConnectFailed).
shell::Answer worker_crash_answer(std::string_view label, std::string_view description);
// A command's failure answer made from an error: its user text, and its kind's name beside it.
shell::Answer error_answer(DesktopError e);

}  // namespace pelbux
