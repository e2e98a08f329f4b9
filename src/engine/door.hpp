// The engine's door: a Unix stream socket in a directory of root's that only the engine's group
// may enter. Each connection's peer is checked when it connects (root and the group's members
// are served, anyone else is closed with one technical-log line); requests are read one line at
// a time and handed to the engine; answers go back on the connection they came from, in the
// order they are ready; events go to every served connection.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio.hpp>

#include "common/result.hpp"
#include "engine/door_lines.hpp"

namespace pelbux::engine {

// Lines written to one connection and not yet taken by its peer; past this the peer is not
// reading and the connection is closed rather than let root's memory grow.
inline constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;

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

  private:
    Door(asio::io_context& io, DoorPlace place);
    asio::awaitable<void> accept_loop();
    bool admit(const std::shared_ptr<Connection>& c);
    void forget(const Connection* c);

    asio::io_context& io_;
    DoorPlace place_;
    asio::local::stream_protocol::acceptor acceptor_;
    RequestHandler on_request_;
    std::vector<std::string> notes_;
    std::mutex mu_;
    std::vector<std::weak_ptr<Connection>> connections_;
    bool closed_ = false;
    friend class Connection;
};

}  // namespace pelbux::engine
