#include "commands/vpn/xray_state.hpp"

namespace pelbux {

std::shared_ptr<EngineSession> XrayState::take_session() {
    std::lock_guard lk(session_mu_);
    return std::move(session_);
}

std::shared_ptr<EngineSession> XrayState::store_session(std::shared_ptr<EngineSession> s) {
    std::lock_guard lk(session_mu_);
    auto old = std::move(session_);
    session_ = std::move(s);
    return old;
}

bool XrayState::session_running() {
    std::lock_guard lk(session_mu_);
    return session_ && session_is_running(*session_);
}

std::optional<std::string> XrayState::session_ended_error() {
    std::lock_guard lk(session_mu_);
    return session_ ? session_->ended_error() : std::nullopt;
}

std::optional<std::string> XrayState::connected_server() const {
    std::lock_guard lk(server_mu_);
    return connected_server_;
}

void XrayState::set_connected_server(std::optional<std::string> name) {
    std::lock_guard lk(server_mu_);
    connected_server_ = std::move(name);
}

bool XrayState::connected() const {
    std::lock_guard lk(connected_mu_);
    return connected_;
}

void XrayState::set_connected(bool value) {
    std::lock_guard lk(connected_mu_);
    connected_ = value;
}

}  // namespace pelbux
