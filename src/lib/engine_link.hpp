// The window's side of the engine's door: one Unix stream connection to the root engine, over
// which the page's engine commands go unchanged and from which the engine's events come back to
// the page. The protocol is the driver's, one JSON object a line:
//   request  {"id":N,"cmd":NAME,"args":VALUE}
//   answer   {"id":N,"ok":true,"value":V} or {"id":N,"ok":false,"error":TEXT,...}
//   event    {"event":NAME,"payload":P}
// The link connects by itself and again whenever the engine goes away and comes back, so the
// window opens without an engine and catches up with it later. While there is no engine, every
// call answers kEngineUnavailableText at once; calls in flight when the engine goes away get the
// same answer. A socket this user may not open, or an engine that refuses the connection, is
// answered by what it is (not in the engine's group; too many connections), and the link then
// tries again less and less often instead of coming straight back.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/core/call.hpp"

namespace pelbux {

inline constexpr std::string_view kEngineUnavailableText =
    "Служба туннеля PELBUX не запущена. Запустите её (sudo systemctl enable --now "
    "pelbux-engine.service) и повторите попытку.";
// The error kinds of the link's own answers, which the page maps to its own language.
inline constexpr std::string_view kEngineUnavailableKind = "EngineUnavailable";
inline constexpr std::string_view kEngineNotMemberKind = "EngineNotMember";
inline constexpr std::string_view kEngineBusyKind = "EngineBusy";

// Why the link has no engine to talk to.
enum class EngineTrouble {
    Absent,     // nothing listens on the socket
    NotMember,  // the socket is not this user's to open, or the engine refused the user
    Busy,       // the engine holds all the connections it takes
};

// The user texts of the other two (the first is kEngineUnavailableText): they name the group.
std::string engine_not_member_text();
std::string engine_busy_text();

// How long the link waits between tries to reach an engine that is not there; after a refusal
// the wait doubles with each try, up to kEngineRetryMax, until the link is served.
inline constexpr std::chrono::milliseconds kEngineRetryInterval{500};
inline constexpr std::chrono::milliseconds kEngineRetryMax{30000};
// An answer line may carry the whole session log; anything longer is not the engine's.
inline constexpr size_t kEngineLineMax = 64u * 1024 * 1024;

// The failure every call gets while no engine answers, by why.
shell::Answer engine_unavailable_answer(EngineTrouble why = EngineTrouble::Absent);

// The answer an answer line stands for (value in the line's key order; an error's further
// fields, such as its kind, kept where the answer has room for them).
shell::Answer answer_from_line(const nlohmann::ordered_json& line);

class EngineLink : public std::enable_shared_from_this<EngineLink> {
public:
    struct Hooks {
        // An event for the page, from the link's own thread.
        std::function<void(const std::string& name, const shell::json& payload)> on_event;
        // Each time a connection is made (the first and every reconnection), before any line of
        // it is read, from the link's own thread.
        std::function<void()> on_connected;
        // Each time a connection ends (the engine stopped or went away), after the calls in
        // flight were failed, from the link's own thread.
        std::function<void()> on_disconnected;
    };

    // A link to the engine at socket_path, not connected before start.
    static std::shared_ptr<EngineLink> create(std::string socket_path);
    // Starts the link's thread, which connects and keeps reconnecting until stop. Once.
    void start(Hooks hooks);

    // Sends one command; the resolver gets the engine's answer, or the unavailable failure.
    // Any thread.
    void call(const std::string& cmd, const shell::json& args, shell::Resolver resolver);
    // The same, waiting for the answer at most timeout (then a failure saying so).
    shell::Answer call_and_wait(const std::string& cmd, const shell::json& args,
                                std::chrono::milliseconds timeout);

    bool connected() const;
    // Why there is no engine, while there is none.
    EngineTrouble trouble() const;
    // Connections made so far, served or refused. For tests.
    uint64_t attempts() const;
    // Ends the connection and the thread; calls in flight are failed. For tests.
    void stop();

private:
    struct Connection;
    explicit EngineLink(std::string socket_path);
    void loop();
    // Whether the engine refused the new connection with its one line within a short while;
    // the refusal's reason is noted. Whatever came otherwise stays for serve.
    bool refused_at_once(const std::shared_ptr<Connection>& conn);
    // Reads the connection until it ends; whether any line came (a refusal is not one).
    bool serve(const std::shared_ptr<Connection>& conn);
    // false: the line was the engine's refusal, and the connection is to end.
    bool handle_line(std::string_view line);
    void drop(const std::shared_ptr<Connection>& conn);
    // Notes why there is no engine; one technical-log line when that changes.
    void set_trouble(EngineTrouble why);
    // Waits before the next try, or returns false once the link is stopped.
    bool pause(std::chrono::milliseconds wait);

    const std::string path_;
    Hooks hooks_;  // set once by start, before the thread exists
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::shared_ptr<Connection> conn_;  // the connection in use, null without an engine
    EngineTrouble trouble_ = EngineTrouble::Absent;  // why, while conn_ is null
    bool trouble_told_ = false;
    uint64_t attempts_ = 0;
    std::map<uint64_t, shell::Resolver> pending_;
    uint64_t next_id_ = 1;
};

// The window's link, set once at start before the application is built; none in a process that
// runs both sides (the driver, the engine, the test tools), where every command runs here.
void set_engine_link(std::shared_ptr<EngineLink> link);
std::shared_ptr<EngineLink> engine_link();

}  // namespace pelbux
