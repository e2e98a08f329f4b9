/*
 * Connects the supervisor's clock, core and process-value interfaces to the real system, mostly by
 * plain forwarding, and holds the process-wide values behind them. Each factory hands out one
 * shared instance, so all sessions in the process see the same values. The stop bell lets a pause
 * end early, and the freeze mark passes between threads as two atomics whose store and load order
 * matters.
 */
#include "commands/desktop_tun/ladder/supervisor_ports.hpp"

#include <chrono>
#include <thread>

#include "commands/desktop_tun/ladder/core_assess.hpp"
#include "commands/dial_ledger/dial_ledger.hpp"
#include "common/clock.hpp"

namespace pelbux::supervisor {
namespace {

// Taken while the program loads, so uptime counts from the process start and not from the
// first reader.
const int64_t g_process_start_ms = pelbux::clock().boot_ms();

class SystemClock final : public SupervisorClock {
  public:
    int64_t now_ms() override { return pelbux::clock().boot_ms(); }
    uint64_t unix_ms() override { return unix_ms_now(); }
    uint64_t uptime_ms() override {
        const int64_t d = pelbux::clock().boot_ms() - g_process_start_ms;
        // Never 0, because a stored request time of 0 means that no fresh configuration has been
        // requested yet.
        return d < 1 ? 1 : static_cast<uint64_t>(d);
    }
    void sleep_ms(int64_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    // The wait's result is dropped, so a caller can't tell a full pause from one cut short and has
    // to check for the stop itself.
    void pause_ms(int64_t ms, StopBell& bell) override { (void)bell.wait_ms(ms); }
};

class RealCore final : public CorePort {
  public:
    void feed(ladder::DiagnosisCore& core, uint64_t now_ms, ladder::CoreEvent event) override {
        ladder::core_feed(core, now_ms, std::move(event));
    }
    ladder::CoreVerdict assess(ladder::DiagnosisCore& core, uint64_t now_ms) override {
        return ladder::core_assess(core, now_ms);
    }
};

class RealProcess final : public ProcessValues {
  public:
    std::atomic<uint64_t>& fresh_config_ms() override { return fresh_config_request_ms(); }
    ladder::FreezeMark freeze_mark() override { return ladder::read_freeze_mark(); }
    std::optional<uint64_t> read_manual_rung() override { return ladder::read_manual_rung(); }
    void store_snapshot(ladder::DiagnosticsSnapshot snapshot,
                        const std::atomic<bool>& keep_running) override {
        auto slot = ladder::lock_diag_snapshot();
        if (keep_running.load()) slot.value = std::move(snapshot);
    }
    void note_session_carry(ladder::SessionCarry carry) override {
        ladder::note_session_carry(carry);
    }
};

}  // namespace

void StopBell::ring() {
    {
        // The flag changes under the mutex, so a waiter that has just found it false cannot miss
        // the notification before it sleeps. It is never cleared: waits begun after the ring
        // return at once.
        std::lock_guard lk(mu_);
        rung_ = true;
    }
    cv_.notify_all();
}

bool StopBell::wait_ms(int64_t ms) {
    std::unique_lock lk(mu_);
    // The predicate absorbs spurious wake-ups and gives the answer at the timeout too. A negative
    // time becomes 0, which merely reads the flag.
    return cv_.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return rung_; });
}

// C++ allows a namespace-level variable's initialisation to be put off until something in its
// source file is used, so calling this at start-up fixes the start reading early.
void mark_process_start() { (void)g_process_start_ms; }

std::shared_ptr<SupervisorClock> system_supervisor_clock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}
std::shared_ptr<CorePort> real_core_port() {
    static const auto core = std::make_shared<RealCore>();
    return core;
}
std::shared_ptr<ProcessValues> real_process_values() {
    static const auto values = std::make_shared<RealProcess>();
    return values;
}

// Leaked on purpose: detached supervisor threads may read them while the process exits.
std::atomic<uint64_t>& fresh_config_request_ms() {
    static auto* v = new std::atomic<uint64_t>(0);
    return *v;
}
std::atomic<bool>& foreign_freeze_flag() {
    static auto* v = new std::atomic<bool>(false);
    return *v;
}
std::atomic<uint64_t>& foreign_freeze_time_ms() {
    static auto* v = new std::atomic<uint64_t>(0);
    return *v;
}

}  // namespace pelbux::supervisor

namespace pelbux::ladder {

// The time is stored before the flag, so a reader that sees this call's flag also sees its time or
// a later one.
void publish_freeze_mark(bool freeze, uint64_t time_ms) {
    supervisor::foreign_freeze_time_ms().store(time_ms, std::memory_order_release);
    supervisor::foreign_freeze_flag().store(freeze, std::memory_order_release);
}

FreezeMark read_freeze_mark() {
    FreezeMark m;
    // The flag must be loaded first, the reverse of the publishing order; reading the time first
    // could pair a new flag with the time of an older mark.
    m.freeze = supervisor::foreign_freeze_flag().load(std::memory_order_acquire);
    m.time_ms = supervisor::foreign_freeze_time_ms().load(std::memory_order_acquire);
    return m;
}

}  // namespace pelbux::ladder
