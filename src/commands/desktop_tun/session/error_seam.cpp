#include "commands/desktop_tun/session/error_seam.hpp"

#include <atomic>

namespace pelbux::session {
namespace {
// A plain function pointer in an atomic: trivially destructible, so a detached reader thread that
// logs during exit never touches a destroyed object.
std::atomic<TechLogHook> g_hook{nullptr};
}  // namespace

void tech_log(const std::string& text) {
    TechLogHook hook = g_hook.load(std::memory_order_acquire);
    if (hook) hook(text);
}

void set_tech_log_hook(TechLogHook hook) {
    g_hook.store(hook, std::memory_order_release);
}

DesktopError make_error(ErrorKind kind, std::string message) {
    tech_log(message);
    return DesktopError{std::move(message), std::nullopt, kind};
}

}  // namespace pelbux::session
