/*
 * Passes one outcome byte between threads through a state object that sender and receiver own
 * jointly, so either end may be destroyed first. Both fields are written under the lock, which
 * keeps a waiter from missing a change between its check and its sleep.
 */
#include "commands/desktop_tun/config/freeze_channel.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pelbux::config {

struct FreezeChannelState {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<uint8_t> outcome;
    bool sender_gone = false;
};

FreezeSender::FreezeSender(std::shared_ptr<FreezeChannelState> s) : state_(std::move(s)) {}

FreezeSender::~FreezeSender() {
    // A moved-from sender holds no state and must not report the channel as closed.
    if (!state_) return;
    {
        std::lock_guard g(state_->lock);
        state_->sender_gone = true;
    }
    state_->changed.notify_all();
}

void FreezeSender::send(uint8_t outcome) {
    if (!state_) return;
    {
        std::lock_guard g(state_->lock);
        if (!state_->outcome) state_->outcome = outcome;  // only the first one counts
    }
    state_->changed.notify_all();
}

FreezeReceiver::FreezeReceiver(std::shared_ptr<FreezeChannelState> s) : state_(std::move(s)) {}

std::optional<uint8_t> FreezeReceiver::receive_for(int64_t wait_ms) {
    if (!state_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::unique_lock g(state_->lock);
    // The condition is tested before sleeping, so an outcome already sent returns at once, even
    // after the sender has gone. Reading does not consume it: a later call returns the same byte.
    state_->changed.wait_until(g, deadline,
                               [&] { return state_->outcome.has_value() || state_->sender_gone; });
    return state_->outcome;
}

FreezeChannel make_freeze_channel() {
    auto s = std::make_shared<FreezeChannelState>();
    return {FreezeSender(s), FreezeReceiver(s)};
}

}  // namespace pelbux::config
