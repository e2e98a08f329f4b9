#include "commands/vpn/xray_state.hpp"

#include <algorithm>

namespace pelbux {

std::optional<std::string> PendingConnect::cancel_reason() const {
    std::lock_guard lk(mu_);
    return cancelled_;
}

bool PendingConnect::commit(std::shared_ptr<EngineSession> session) {
    XrayState& s = owner_;
    std::lock_guard slot(s.session_mu_);
    {
        std::lock_guard lk(mu_);
        if (cancelled_) return false;
    }
    std::erase_if(s.pending_, [this](const auto& p) { return p.get() == this; });
    auto old = std::move(s.session_);
    s.session_ = std::move(session);
    {
        std::lock_guard lk(mu_);
        displaced_ = std::move(old);
    }
    // Inside the slot's lock: a disconnect that empties the slot after this also finds the flags
    // set, and clears them after its teardown.
    s.set_connected_server(server_name_);
    s.set_connected(true);
    return true;
}

std::shared_ptr<EngineSession> PendingConnect::take_displaced() {
    std::lock_guard lk(mu_);
    return std::move(displaced_);
}

bool PendingConnect::wait_done(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return done_; });
}

void XrayState::cancel_pending_locked(const std::string& reason) {
    for (const auto& p : pending_) {
        std::lock_guard lk(p->mu_);
        if (!p->cancelled_) p->cancelled_ = reason;
    }
}

std::shared_ptr<PendingConnect> XrayState::begin_connect(std::string server_name,
                                                         std::shared_ptr<EngineSession>& previous) {
    auto connect = std::make_shared<PendingConnect>(*this, std::move(server_name));
    std::lock_guard lk(session_mu_);
    cancel_pending_locked("его сменило новое подключение");
    previous = std::move(session_);
    if (closed_) {
        std::lock_guard c(connect->mu_);
        connect->cancelled_ = *closed_;
    }
    pending_.push_back(connect);
    return connect;
}

void XrayState::end_connect(PendingConnect& connect) {
    {
        std::lock_guard lk(session_mu_);
        std::erase_if(pending_, [&connect](const auto& p) { return p.get() == &connect; });
    }
    {
        std::lock_guard lk(connect.mu_);
        connect.done_ = true;
    }
    connect.cv_.notify_all();
}

XrayState::Emptied XrayState::cancel_connects_and_take(const std::string& reason) {
    std::lock_guard lk(session_mu_);
    cancel_pending_locked(reason);
    Emptied out;
    out.session = std::move(session_);
    out.cancelled = pending_;
    return out;
}

bool XrayState::connect_pending() {
    std::lock_guard lk(session_mu_);
    return std::any_of(pending_.begin(), pending_.end(), [](const auto& p) {
        std::lock_guard c(p->mu_);
        return !p->cancelled_;
    });
}

bool XrayState::session_stored() {
    std::lock_guard lk(session_mu_);
    return session_ != nullptr;
}

void XrayState::mark_disconnected() {
    std::lock_guard lk(session_mu_);
    if (session_) return;
    set_connected_server(std::nullopt);
    set_connected(false);
}

void XrayState::close_for_exit(const std::string& reason) {
    std::lock_guard lk(session_mu_);
    closed_ = reason;
}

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

std::optional<bool> XrayState::session_phone_mode() {
    std::lock_guard lk(session_mu_);
    if (!session_ || !session_is_running(*session_)) return std::nullopt;
    return session_->phone_mode();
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
