// The freeze watcher: on a thread of its own for the whole session it tests the direct path to
// the main server, outside the tunnel, for a TLS session that comes up and then carries no data.
// Its first outcome goes to the connect routine; every later change is published in two
// process-wide values that the supervisor reads without a lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/desktop_tun/config/freeze_channel.hpp"
#include "commands/desktop_tun/config/resolve.hpp"
#include "commands/desktop_tun/ladder/freeze_mark.hpp"
#include "commands/desktop_tun/session/engine_log.hpp"

namespace pelbux::ladder {

// The outcome of one check, as sent on the channel.
enum class FreezeOutcome : uint8_t { Breathing = 0, Freeze = 1, DirectDown = 2, Inconclusive = 3 };

inline constexpr uint64_t kFreezeEnoughBytes = 32768;
inline constexpr uint64_t kFreezeMinEndedBytes = 1024;
inline constexpr uint64_t kFreezeSilenceMs = 8000;

// How the reading of one check ended.
struct FreezeRead {
    uint64_t total = 0;           // bytes read
    bool stream_ended = false;    // a close or a read failure; otherwise a timed end
    uint64_t last_silence_ms = 0; // the last silence noted (0 when none was)
};

// The decision over a check whose TLS session came up and whose request went out.
FreezeOutcome decide_freeze_outcome(const FreezeRead& read);

struct FreezeCheck {
    FreezeOutcome outcome = FreezeOutcome::Inconclusive;
    uint64_t total = 0;
};

// One check against host:port with `sni` as server name; about 20 s at most, name lookup aside.
FreezeCheck check_foreign_leg(const std::string& host, const std::string& sni, uint16_t port,
                              const config::Resolver& resolver = config::system_resolver());

// Milliseconds since the process-wide start instant (the supervisor clock's, taken at start-up).
uint64_t uptime_ms();


// What the watcher is handed at its start.
struct FreezeWatcherInputs {
    std::optional<config::FreezeSender> sender;
    std::string host;  // trimmed
    std::string sni;
    uint16_t port = 0;
    std::shared_ptr<session::EngineLog> log;
    std::shared_ptr<std::atomic<bool>> keep_running;
};

// The watcher's contact with the world, replaceable for scenarios on a fake clock.
struct FreezeWatcherWorld {
    std::function<FreezeCheck(int n)> check;       // check number n (from 1)
    std::function<void()> sleep_second;            // one pause step
    std::function<uint64_t()> uptime;              // for the published time
    std::function<void(bool, uint64_t)> publish;   // the process-wide values
    std::function<void(uint8_t)> sent;             // told after the first outcome is sent
};
// The real world: check_foreign_leg, a one-second sleep, uptime_ms, publish_freeze_mark.
FreezeWatcherWorld real_freeze_world(const FreezeWatcherInputs& in);

// The thread body: checks until it finds keep_running false after a check or in a pause.
void watch_foreign_leg(FreezeWatcherInputs in, const FreezeWatcherWorld& world);
void watch_foreign_leg(FreezeWatcherInputs in);

// Starts watch_foreign_leg on a detached thread.
void spawn_freeze_watcher(FreezeWatcherInputs in);

}  // namespace pelbux::ladder
