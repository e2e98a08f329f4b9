// The one managed state: the shared log, the session slot (the running session and the connects
// still bringing one up), the server last connected to and the connected flag, each behind its
// own lock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/vpn/engine.hpp"
#include "commands/vpn/session_log.hpp"

namespace pelbux {

class XrayState;

// One connect_vpn between its start and its answer, kept in the session slot so that whoever
// empties the slot (a disconnect, a later connect, an exit) cancels it as well.
class PendingConnect final : public ConnectTicket {
  public:
    PendingConnect(XrayState& owner, std::string server_name)
        : owner_(owner), server_name_(std::move(server_name)) {}

    std::optional<std::string> cancel_reason() const override;
    bool commit(std::shared_ptr<EngineSession> session) override;

    // A session the commit found in the slot (none while every connect cancels the earlier
    // ones); whoever holds the ticket tears it down.
    std::shared_ptr<EngineSession> take_displaced();
    // Waits until the connect has answered, at most `limit`; whether it has.
    bool wait_done(std::chrono::milliseconds limit);

  private:
    friend class XrayState;
    XrayState& owner_;
    const std::string server_name_;
    mutable std::mutex mu_;  // the three below; taken inside the slot's lock, never around it
    std::condition_variable cv_;
    std::optional<std::string> cancelled_;
    bool done_ = false;
    std::shared_ptr<EngineSession> displaced_;
};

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
    // The running session's phone mode; nothing while no session runs.
    std::optional<bool> session_phone_mode();

    // A new connect: every connect still pending is cancelled for `reason`, the stored session
    // is taken out into `previous`, and the new one is pending. After close_for_exit the new one
    // is cancelled from the start.
    std::shared_ptr<PendingConnect> begin_connect(std::string server_name,
                                                  std::shared_ptr<EngineSession>& previous);
    // The connect has answered: it is no longer pending, and whoever waits for it goes on.
    void end_connect(PendingConnect& connect);

    // What a disconnect or an exit empties the slot of: the session, and the connects it
    // cancelled, which it waits for (wait_done) before it may say that nothing runs.
    struct Emptied {
        std::shared_ptr<EngineSession> session;
        std::vector<std::shared_ptr<PendingConnect>> cancelled;
    };
    Emptied cancel_connects_and_take(const std::string& reason);
    // A connect is pending and not cancelled.
    bool connect_pending();
    // A session is stored (running or not).
    bool session_stored();
    // After a disconnect's teardown: the server and the connected flag cleared, unless a connect
    // that began after the disconnect has stored a session meanwhile.
    void mark_disconnected();
    // The engine is stopping: connects that begin from now on are cancelled from the start.
    void close_for_exit(const std::string& reason);

    std::optional<std::string> connected_server() const;
    void set_connected_server(std::optional<std::string> name);
    bool connected() const;
    void set_connected(bool value);

  private:
    friend class PendingConnect;
    void cancel_pending_locked(const std::string& reason);

    std::mutex session_mu_;
    std::shared_ptr<EngineSession> session_;
    std::vector<std::shared_ptr<PendingConnect>> pending_;
    std::optional<std::string> closed_;
    mutable std::mutex server_mu_;
    std::optional<std::string> connected_server_;
    mutable std::mutex connected_mu_;
    bool connected_ = false;
};

}  // namespace pelbux
