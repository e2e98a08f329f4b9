// The window's side of the engine's door: one Unix stream connection to the root engine, over
// which the page's engine commands go unchanged and from which the engine's events come back to
// the page. The protocol is the driver's, one JSON object a line:
//   request  {"id":N,"cmd":NAME,"args":VALUE}
//   answer   {"id":N,"ok":true,"value":V} or {"id":N,"ok":false,"error":TEXT,...}
//   event    {"event":NAME,"payload":P}
// The link connects by itself and again whenever the engine goes away and comes back, so the
// window opens without an engine and catches up with it later. While there is no engine, every
// call answers kEngineUnavailableText at once; calls in flight when the engine goes away get the
// same answer.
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
    "служба туннеля PELBUX не запущена: запустите pelbux-engine и повторите попытку";
// The error kind of that answer, which the page maps to its own language.
inline constexpr std::string_view kEngineUnavailableKind = "EngineUnavailable";

// How long the link waits between tries to reach an engine that is not there.
inline constexpr std::chrono::milliseconds kEngineRetryInterval{500};
// An answer line may carry the whole session log; anything longer is not the engine's.
inline constexpr size_t kEngineLineMax = 64u * 1024 * 1024;

// The failure every call gets while no engine answers.
shell::Answer engine_unavailable_answer();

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
    // Ends the connection and the thread; calls in flight are failed. For tests.
    void stop();

private:
    struct Connection;
    explicit EngineLink(std::string socket_path);
    void loop();
    void serve(const std::shared_ptr<Connection>& conn);
    void handle_line(std::string_view line);
    void drop(const std::shared_ptr<Connection>& conn);

    const std::string path_;
    Hooks hooks_;  // set once by start, before the thread exists
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::shared_ptr<Connection> conn_;  // the connection in use, null without an engine
    std::map<uint64_t, shell::Resolver> pending_;
    uint64_t next_id_ = 1;
};

// The window's link, set once at start before the application is built; none in a process that
// runs both sides (the driver, the engine, the test tools), where every command runs here.
void set_engine_link(std::shared_ptr<EngineLink> link);
std::shared_ptr<EngineLink> engine_link();

}  // namespace pelbux
