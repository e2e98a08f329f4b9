// A one-shot channel from the freeze watcher to the connect routine: the watcher sends outcome
// bytes, the routine waits for the first with a deadline.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

namespace pelbux::config {

struct FreezeChannelState;

class FreezeSender {
  public:
    explicit FreezeSender(std::shared_ptr<FreezeChannelState> s);
    FreezeSender(FreezeSender&&) noexcept = default;
    FreezeSender& operator=(FreezeSender&&) noexcept = default;
    FreezeSender(const FreezeSender&) = delete;
    FreezeSender& operator=(const FreezeSender&) = delete;
    ~FreezeSender();  // the receiver then sees the sending side gone
    void send(uint8_t outcome);

  private:
    std::shared_ptr<FreezeChannelState> state_;
};

class FreezeReceiver {
  public:
    explicit FreezeReceiver(std::shared_ptr<FreezeChannelState> s);
    // The first outcome sent, waiting at most wait_ms; none past the deadline or once the
    // sender has gone without sending.
    std::optional<uint8_t> receive_for(int64_t wait_ms);

  private:
    std::shared_ptr<FreezeChannelState> state_;
};

struct FreezeChannel {
    FreezeSender sender;
    FreezeReceiver receiver;
};
FreezeChannel make_freeze_channel();

}  // namespace pelbux::config
