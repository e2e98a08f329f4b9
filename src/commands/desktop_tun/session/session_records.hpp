// The records one running session shares between the connect routine, the command layer, the
// supervisor, the rebuild and the teardown: the session handle with its six cells, and the
// session's parameters.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/desktop_tun/session/route_state.hpp"
#include "commands/desktop_tun/session/uplink.hpp"
#include "commands/desktop_tun/session/xray_process.hpp"

namespace pelbux::session {

// A text several threads read and a few replace; readers copy it and release the lock.
class SharedText {
  public:
    explicit SharedText(std::string text = {}) : text_(std::move(text)) {}
    std::string get() const {
        std::lock_guard lk(mu_);
        return text_;
    }
    void set(std::string text) {
        std::lock_guard lk(mu_);
        text_ = std::move(text);
    }

  private:
    mutable std::mutex mu_;
    std::string text_;
};

// The parameters of a session, written once by the connect routine; only current_path changes
// later. The ladder, the probe credentials, the phone-mode target and the TLS profile join this
// record with the configuration builder and the ladder code.
struct SessionConfig {
    std::string vless_uuid;
    std::string server_domain;
    std::string tun_name;
    std::string config_path;
    std::string xray_bin;
    std::string xray_assets;
    std::vector<Ipv4> bypass_ipv4;  // four octets each, network order
    std::optional<std::string> connect_config;
    std::shared_ptr<SharedText> current_path = std::make_shared<SharedText>();
    Ipv4 server_ipv4{};  // 0.0.0.0 in phone mode when the server name did not resolve
    uint16_t xray_port = 0;
    uint16_t api_port = 0;
};

struct RouteStateCell {
    std::mutex mu;
    std::optional<RouteState> state;
    std::optional<RouteState> take() {
        std::lock_guard lk(mu);
        std::optional<RouteState> out = std::move(state);
        state.reset();
        return out;
    }
};

// The handle of a running session. Every cell is shared: each thread that needs one holds its
// own reference.
struct TunnelSession {
    std::shared_ptr<XrayChildCell> xray_child;
    std::shared_ptr<RouteStateCell> route_state;
    std::shared_ptr<std::atomic<bool>> keep_running;
    std::shared_ptr<std::atomic<bool>> rebuilding;
    std::shared_ptr<std::mutex> rebuild_lock;
    std::shared_ptr<const SessionConfig> session_config;
};

// A session from the parts a successful bring-up produced (the supervisor is started by the
// caller once it exists).
TunnelSession assemble_session(std::unique_ptr<process::Child> xray, RouteState routes,
                               std::shared_ptr<std::atomic<bool>> keep_running,
                               std::shared_ptr<const SessionConfig> config);

}  // namespace pelbux::session
