/*
 * Plays a tunnel engine in memory: a session is just a host name and an alive flag. `connect` ends
 * in a chosen failure, a committed session or a cancelled one that it takes down itself, and
 * `teardown` clears the flag and writes one output line. Both hold the same mutex throughout their
 * work.
 */
#include "fake_engine.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace pelbux::driver {
namespace {

class FakeSession final : public EngineSession {
  public:
    explicit FakeSession(std::string host) : host(std::move(host)) {}
    bool rebuild_running() const override { return false; }
    bool core_running() override { return alive.load(); }

    const std::string host;
    // Atomic because `core_running` reads it without the engine's lock.
    std::atomic<bool> alive{true};
};

}  // namespace

Result<std::shared_ptr<EngineSession>, DesktopError> FakeEngine::connect(
    const ConnectRequest& request, shell::AppHandle&, std::shared_ptr<SessionLog>,
    ConnectTicket& ticket) {
    // Held through the slow wait too, so a teardown cannot cut it short; only the ticket can.
    std::lock_guard order(order_);
    if (failure_) {
        return unexpected(
            make_desktop_error(*failure_, "тестовый движок: подключение отклонено (" +
                                              std::string(error_kind_name(*failure_)) + ")"));
    }
    // Made first, as the real engine starts its core before its last steps: a cancel then has
    // something to take down, and its teardown line shows that it did.
    auto session = std::make_shared<FakeSession>(request.server_host);
    if (request.server_host.starts_with("slow.")) {
        // 40 steps of 50 ms make the two seconds, and a cancel is noticed at the next step.
        for (int i = 0; i < 40 && !ticket.cancel_reason(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A cancel may come after the loop's last look, so the commit decides. The lock is already
    // held, hence `teardown_locked`.
    if (!ticket.commit(session)) {
        teardown_locked(*session);
        return unexpected(connect_cancelled_error(ticket.cancel_reason().value_or("")));
    }
    return std::shared_ptr<EngineSession>(std::move(session));
}

void FakeEngine::teardown(std::shared_ptr<EngineSession> session) {
    auto* fake = dynamic_cast<FakeSession*>(session.get());
    // A null session or one of another type is ignored.
    if (!fake) return;
    std::lock_guard order(order_);
    teardown_locked(*fake);
}

// The caller must hold `order_`.
void FakeEngine::teardown_locked(EngineSession& session) {
    auto* fake = dynamic_cast<FakeSession*>(&session);
    if (!fake) return;
    fake->alive = false;
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["teardown"] = fake->host;
    out_->line(line);
}

}  // namespace pelbux::driver
