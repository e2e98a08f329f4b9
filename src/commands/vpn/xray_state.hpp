// The one managed state: the shared log, the running session, the server last connected to and
// the connected flag, each behind its own lock.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/vpn/engine.hpp"
#include "commands/vpn/session_log.hpp"

namespace pelbux {

class XrayState {
  public:
    explicit XrayState(std::shared_ptr<SessionLog> log) : log(std::move(log)) {}

    const std::shared_ptr<SessionLog> log;

    std::shared_ptr<EngineSession> take_session();
    // Stores s and returns whatever the slot held at that moment.
    std::shared_ptr<EngineSession> store_session(std::shared_ptr<EngineSession> s);
    // A session is stored and runs (the core's lock is taken inside the session lock).
    bool session_running();
    // What ended the stored session, when a failure did (EngineSession::ended_error).
    std::optional<std::string> session_ended_error();

    std::optional<std::string> connected_server() const;
    void set_connected_server(std::optional<std::string> name);
    bool connected() const;
    void set_connected(bool value);

  private:
    std::mutex session_mu_;
    std::shared_ptr<EngineSession> session_;
    mutable std::mutex server_mu_;
    std::optional<std::string> connected_server_;
    mutable std::mutex connected_mu_;
    bool connected_ = false;
};

}  // namespace pelbux
