// The seam between the session commands and the tunnel engine: the commands only store, query
// and hand back sessions; bringing a tunnel up and tearing it down is the engine's.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/vpn/desktop_error.hpp"
#include "common/result.hpp"

namespace pelbux {

namespace shell {
class AppHandle;
}
struct SessionLog;

// What the connect routine receives from connect_vpn.
struct ConnectRequest {
    std::string server_host;
    std::string server_domain;
    std::string vless_uuid;
    std::optional<std::string> connect_config;
    std::optional<std::string> config_source;
    uint16_t xray_port = 0;
};

// A running tunnel session as the commands see it.
class EngineSession {
  public:
    virtual ~EngineSession() = default;
    // Set while a rebuild runs (the core may be down for a moment then).
    virtual bool rebuild_running() const = 0;
    // Whether the core process has not ended; true also when the question itself fails.
    virtual bool core_running() = 0;
    // The user-facing text of the failure that ended the session while its core may still run
    // (every heal failed and the tunnel's routes were taken down); nothing while it lives.
    virtual std::optional<std::string> ended_error() const { return std::nullopt; }
    // Whether the session sends its traffic through the phone's proxy: fixed at its connect,
    // whatever the saved phone setting says since.
    virtual bool phone_mode() const { return false; }
};

// A connect in flight as the engine sees it: whether a disconnect, a later connect or an exit has
// cancelled it, and the one step that stores its session unless one has.
class ConnectTicket {
  public:
    virtual ~ConnectTicket() = default;
    // What cancelled the connect (a technical text), nothing while it may go on.
    virtual std::optional<std::string> cancel_reason() const = 0;
    // Stores the session, and marks the server connected, unless the connect was cancelled; the
    // check and the store are one step against every cancel. False: cancelled, nothing stored.
    virtual bool commit(std::shared_ptr<EngineSession> session) = 0;
};

// The user's text of a connect that a disconnect, a later connect or an exit cancelled, and the
// kind its answer carries beside it.
inline constexpr std::string_view kConnectCancelledText =
    "Подключение отменено.";
inline constexpr std::string_view kConnectCancelledKind = "ConnectCancelled";
DesktopError connect_cancelled_error(const std::string& reason);

class TunnelEngine {
  public:
    virtual ~TunnelEngine() = default;
    // Blocking: runs on the blocking pool. A session is returned only once ticket.commit took
    // it; a cancelled connect tears down what it made before it answers connect_cancelled_error,
    // and no other bring-up or teardown runs between its commit (or its cancel) and that.
    virtual Result<std::shared_ptr<EngineSession>, DesktopError> connect(
        const ConnectRequest& request, shell::AppHandle& app, std::shared_ptr<SessionLog> log,
        ConnectTicket& ticket) = 0;
    // Blocking: tears the session down completely and releases it.
    virtual void teardown(std::shared_ptr<EngineSession> session) = 0;
    // Start-up clean-up of what a run that ended without teardown left behind. `cleanup_scheduled`
    // is called where the job is handed to the blocking pool, before it can run, so that a connect
    // arriving meanwhile waits for `cleanup_leftovers` (blocking, on the pool) to finish.
    virtual void cleanup_scheduled() {}
    virtual void cleanup_leftovers() {}
};

// The process-wide engine. Start-up installs the real one unless a test installed another.
void set_tunnel_engine(std::shared_ptr<TunnelEngine> engine);
std::shared_ptr<TunnelEngine> tunnel_engine();

// The session runs while a rebuild is in progress or while its core has not ended, unless a
// failure has ended it.
bool session_is_running(EngineSession& session);

}  // namespace pelbux
