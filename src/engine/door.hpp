// The engine's door: a Unix stream socket in a directory of root's that only the engine's group
// may enter. Each connection's peer is checked when it connects (root and the group's members
// are served, anyone else is told why in one line and closed, with one technical-log line);
// requests are read one line at a time and handed to the engine; answers go back on the
// connection they came from, in the order they are ready; events go to every served connection.
//
// The door is bounded for every peer it serves: a connection is not read while it has many
// requests unanswered or its unsent answers pass a small mark, so a peer that writes and never
// reads holds little of root's memory; each user but root holds a few connections at most; all
// connections together hold a bounded number of bytes and of descriptors, and descriptors stay
// in reserve for the engine's own work (the core's pipes, `ip`, probes, the group database).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <asio.hpp>

#include "common/result.hpp"
#include "engine/door_lines.hpp"

namespace pelbux::engine {

// Lines written to one connection and not yet taken by its peer; past this the peer is not
// reading and the connection is closed rather than let root's memory grow. Above one whole
// session log answered with room for the events beside it.
inline constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// A connection is not read while its unsent lines pass this mark, nor while this many of its
// requests are unanswered: its requests then wait in its socket, not in the engine.
inline constexpr size_t kReadPauseBytes = 256 * 1024;
inline constexpr size_t kMaxInFlight = 8;
// The unsent lines of all connections together; past this, a connection that is behind (its
// unsent lines past the pause mark) is closed when more is queued for it.
inline constexpr size_t kMaxQueuedTotal = 64 * 1024 * 1024;
// Connections one user other than root may hold at once; a window needs one.
inline constexpr size_t kMaxConnectionsPerUser = 16;
// Descriptors the door leaves to the rest of the engine whatever its connections; the cap on
// connections is what the descriptor limit leaves after these and those open at start, and at
// most half the limit (the pre-flight scan alone may hold up to half of it).
inline constexpr size_t kReservedDescriptors = 128;
inline constexpr size_t kMinConnections = 8;

class Connection;

// Where the answer to a request goes: to its connection, if that is still open.
using Reply = std::function<void(std::string line)>;
using RequestHandler = std::function<void(Request request, Reply reply)>;

struct DoorPlace {
    std::string dir;    // made root's, mode 0750, group `group`
    std::string name;   // the socket in it, mode 0660, group `group`
    std::string group;  // the group served beside root
};

class Door : public std::enable_shared_from_this<Door> {
  public:
    // Makes the directory and binds the socket (a socket left by an earlier engine is replaced:
    // the caller holds the machine's engine lock). The error is one line for the exit.
    static Result<std::shared_ptr<Door>, std::string> open(asio::io_context& io, DoorPlace place);

    // Starts accepting; requests go to on_request on the accepting thread's executor.
    void serve(RequestHandler on_request);
    // The line to every served connection.
    void broadcast(const std::string& line);
    // Stops accepting, closes every connection and removes the socket file.
    void close();

    // Notes while opening that the exit line does not carry (no such group: root alone served).
    const std::vector<std::string>& notes() const { return notes_; }
    // How many connections the door holds at most, checked or not.
    size_t connection_cap() const { return connection_cap_; }

  private:
    enum class Admission { Served, Closed, UserFull };
    Door(asio::io_context& io, DoorPlace place);
    asio::awaitable<void> accept_loop();
    Admission admit(const std::shared_ptr<Connection>& c, uid_t uid);
    void forget(const Connection* c, bool admitted, uid_t uid);
    // One technical-log line per refused peer (uid, pid, why): a window that comes back after
    // each refusal leaves one line, not one a try.
    void note_refusal(uid_t uid, pid_t pid, const std::string& line);

    asio::io_context& io_;
    DoorPlace place_;
    asio::local::stream_protocol::acceptor acceptor_;
    RequestHandler on_request_;
    std::vector<std::string> notes_;
    std::mutex mu_;
    std::vector<std::weak_ptr<Connection>> connections_;
    std::map<uid_t, size_t> per_user_;  // served connections of each user but root
    std::deque<std::tuple<uid_t, pid_t, std::string>> refused_;  // the last refusals logged
    bool closed_ = false;
    size_t connection_cap_ = kMinConnections;
    std::atomic<size_t> open_{0};          // accepted and not yet closed, checked or not
    std::atomic<size_t> queued_total_{0};  // unsent bytes of every connection
    friend class Connection;
};

}  // namespace pelbux::engine
