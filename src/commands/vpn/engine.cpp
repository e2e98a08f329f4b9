/*
 * Keeps the process-wide engine pointer behind a mutex. Readers get their own shared_ptr, so an
 * engine replaced meanwhile lives until they drop it.
 */
#include "commands/vpn/engine.hpp"

#include <mutex>

namespace pelbux {
namespace {
struct Slot {
    std::mutex mu;
    std::shared_ptr<TunnelEngine> engine;
};
Slot& slot() {
    static Slot* const s = new Slot;  // leaked: read from detached threads during exit
    return *s;
}
}  // namespace

void set_tunnel_engine(std::shared_ptr<TunnelEngine> engine) {
    std::lock_guard lk(slot().mu);
    slot().engine = std::move(engine);
}

std::shared_ptr<TunnelEngine> tunnel_engine() {
    std::lock_guard lk(slot().mu);
    return slot().engine;
}

DesktopError connect_cancelled_error(const std::string& reason) {
    return with_user_text(make_desktop_error(ErrorKind::ConnectFailed, "подключение отменено: " + reason),
                          kConnectCancelledText);
}

// The order matters: an ended session counts as stopped even if its core still runs, and a rebuild
// answers before the core is asked.
bool session_is_running(EngineSession& session) {
    if (session.ended_error()) return false;
    if (session.rebuild_running()) return true;
    return session.core_running();
}

}  // namespace pelbux
