// The kill switch's process-wide state, its file and its lock.
//
// The state lives behind one lock for the whole process. Its first holder reads the file, so a
// command that arrives before the start-up job (the page connects on its own at start) acts on
// the saved mode and lists instead of on defaults that would then overwrite the file.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/firewall/kill_switch_mode.hpp"
#include "common/result.hpp"
#include "shell/core/paths.hpp"

namespace pelbux {

inline constexpr std::string_view kKillSwitchFileName = "pelbux-ks.json";

struct KillSwitchState {
    std::vector<uint32_t> allowed;  // server addresses in use, host byte order, oldest first
    bool tunnel_up = false;         // the page reported the tunnel up and not down again
    KillSwitchMode mode = KillSwitchMode::Off;
    std::vector<std::string> hosts;   // server host names (or address texts), oldest first
    std::optional<std::string> path;  // where the state is saved; none: never saved
};

// What the file holds.
struct Persisted {
    KillSwitchMode mode = KillSwitchMode::Off;
    std::vector<std::string> hosts;
    std::vector<uint32_t> resolved;
};

// Reads the file's text. Unreadable (nullopt): not JSON, not an object, a top-level key given
// twice, "mode" missing or not a text, "hosts" or "resolved" present but not an array of texts.
// A "mode" text that is not a mode reads as off; "resolved" elements that are not strict dotted
// IPv4 addresses are dropped, order kept.
std::optional<Persisted> parse_persisted(std::string_view text);

// The file's bytes: two-space indentation, keys "mode", "hosts", "resolved" in that order,
// non-ASCII as raw UTF-8, no line break at the end.
std::string persisted_text(const KillSwitchState& state);

// The file for these paths: the application's configuration directory joined with the file
// name; none when that directory is unknown.
std::optional<std::string> kill_switch_file(const shell::Paths& paths);

// The state as the file at path gives it (defaults when missing or unreadable), tunnel down.
KillSwitchState read_kill_switch(const std::optional<std::string>& path);

// Writes the state to its path atomically and owner-only, creating missing directories owner-
// only. Called with the state locked. A failure leaves the file as it was and answers its cause
// (a state without a path is saved by doing nothing).
Result<void, std::string> save_kill_switch(const KillSwitchState& state);

// One lock and the state it guards. The process has one (lock_kill_switch); tests make their
// own with a file of their choosing.
class KillSwitchCell {
public:
    using PathSource = std::function<std::optional<std::string>()>;

    class Guard {
    public:
        KillSwitchState& operator*() const { return *state_; }
        KillSwitchState* operator->() const { return state_; }

    private:
        friend class KillSwitchCell;
        Guard(std::unique_lock<std::timed_mutex> lock, KillSwitchState* state)
            : lock_(std::move(lock)), state_(state) {}
        std::unique_lock<std::timed_mutex> lock_;
        KillSwitchState* state_;
    };

    explicit KillSwitchCell(PathSource path_source) : path_source_(std::move(path_source)) {}
    KillSwitchCell(const KillSwitchCell&) = delete;
    KillSwitchCell& operator=(const KillSwitchCell&) = delete;

    // Waits for the lock; the first holder restores the state from the file.
    Guard lock();
    // Gives up after timeout (the exit path must never hang behind slow host lookups).
    std::optional<Guard> try_lock_for(std::chrono::milliseconds timeout);

private:
    void restore_once();  // with mu_ held

    std::timed_mutex mu_;
    std::once_flag restored_;
    KillSwitchState state_;
    PathSource path_source_;
};

// The process's own cell: its file is found from the process's XDG paths and application id.
KillSwitchCell& kill_switch_cell();
KillSwitchCell::Guard lock_kill_switch();

}  // namespace pelbux
