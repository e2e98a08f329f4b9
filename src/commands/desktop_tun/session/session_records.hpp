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

#include "commands/desktop_tun/config/fingerprint.hpp"
#include "commands/desktop_tun/config/ladder.hpp"
#include "commands/desktop_tun/config/phone_target.hpp"
#include "commands/desktop_tun/config/probe_credentials.hpp"
#include "commands/desktop_tun/config/xray_config.hpp"
#include "commands/desktop_tun/session/route_state.hpp"
#include "commands/desktop_tun/session/uplink.hpp"
#include "commands/desktop_tun/session/xray_counters.hpp"
#include "commands/desktop_tun/session/xray_process.hpp"
#include "commands/vpn/engine.hpp"

namespace pelbux::session {

// A value several threads read and a few replace; readers copy it and release the lock before
// they use the copy.
template <class T>
class Guarded {
  public:
    explicit Guarded(T value = {}) : value_(std::move(value)) {}
    T get() const {
        std::lock_guard lk(mu_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lk(mu_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex mu_;
    T value_;
};

using SharedText = Guarded<std::string>;
using TlsProfileCell = Guarded<config::TlsFingerprint>;

// The parameters of a session, written once by the connect routine. Only the two guarded parts
// change later: the TLS profile (the supervisor's emergency switch) and the text naming the
// current path (a rung switch or a rebuild replaces it).
struct SessionConfig {
    config::ProbeCredentials probe;
    config::Ladder ladder;  // final order; a rung's position is its number everywhere
    std::string vless_uuid;
    std::string server_domain;
    std::string tun_name;
    std::string config_path;
    std::string xray_bin;
    std::string xray_assets;        // the program's directory: working directory and assets
    std::vector<Ipv4> bypass_ipv4;  // four octets each, network order
    std::optional<std::string> connect_config;  // as connect_vpn received it
    std::optional<ValidatedPhoneProxy> phone;   // present exactly in phone mode
    std::shared_ptr<SharedText> current_path = std::make_shared<SharedText>();
    std::shared_ptr<TlsProfileCell> tls_profile = std::make_shared<TlsProfileCell>();
    // Set once by the supervisor when every heal has failed and the tunnel is gone: the error
    // the session ended with (empty while it lives).
    std::shared_ptr<SharedText> ended_error = std::make_shared<SharedText>();
    // The TCP segment size the supervisor asked every rebuilt core's outbounds to use (0: the
    // builders' own).
    std::shared_ptr<std::atomic<uint32_t>> tcp_max_seg = std::make_shared<std::atomic<uint32_t>>(0);
    Ipv4 server_ipv4{};  // 0.0.0.0 in phone mode when the server name did not resolve
    uint16_t xray_port = 0;
    config::CoreSockets sockets;  // the core's API and probe sockets; a rebuild reuses them
    // The inputs of the full-tunnel configuration as the connect built it, for a rebuild to pass
    // again; its uplink and selection are left empty (a rebuild brings its own) and its
    // fingerprint is the one of the connect (a rebuild reads `tls_profile`).
    config::XrayConfigInputs inputs;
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
// own reference, so copies of the handle are cheap and all see the same session.
struct ConnectLadder;

// The supervisor thread of a session: teardown asks it to end and waits a bounded time for it.
struct SupervisorThread {
    virtual ~SupervisorThread() = default;
    // Waits until the thread has ended or `wait_ms` has passed; true when it has ended. The
    // thread is joined when it ended, else left to end on its own.
    virtual bool finish(int64_t wait_ms) = 0;
    // Asks the thread to end (after keep_running has been cleared): a pause between its steps
    // ends at once instead of running out.
    virtual void request_stop() {}
};

struct TunnelSession : EngineSession {
    std::shared_ptr<XrayChildCell> xray_child;
    std::shared_ptr<RouteStateCell> route_state;
    std::shared_ptr<std::atomic<bool>> keep_running;
    std::shared_ptr<std::atomic<bool>> rebuilding;
    std::shared_ptr<std::mutex> rebuild_lock;
    std::shared_ptr<const SessionConfig> session_config;
    // The ladder, rung map, relay groups, diagnosis core and start rung of the connect, for the
    // supervisor to take over.
    std::shared_ptr<ConnectLadder> connect_ladder;
    // The core's output counters and the session's start instant (boot-time clock), kept for the
    // supervisor and the rebuild.
    std::shared_ptr<XrayCounters> counters;
    int64_t session_start_boot_ms = 0;
    // Empty until the supervisor has been started.
    std::shared_ptr<SupervisorThread> supervisor;

    // EngineSession, for the commands' status queries.
    bool rebuild_running() const override { return rebuilding && rebuilding->load(); }
    bool core_running() override { return xray_child && !xray_exited(*xray_child); }
    std::optional<std::string> ended_error() const override {
        if (!session_config) return std::nullopt;
        std::string e = session_config->ended_error->get();
        return e.empty() ? std::nullopt : std::optional<std::string>(std::move(e));
    }
    bool phone_mode() const override { return session_config && session_config->phone.has_value(); }
};

// A session from the parts a successful bring-up produced; rebuilding starts false and the
// rebuild lock free.
TunnelSession assemble_session(std::unique_ptr<process::Child> xray, RouteState routes,
                               std::shared_ptr<std::atomic<bool>> keep_running,
                               std::shared_ptr<const SessionConfig> config);

}  // namespace pelbux::session
