#include "engine/door.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>

#include "commands/vpn/tech_log.hpp"
#include "common/text.hpp"
#include "engine/peer_check.hpp"

namespace pelbux::engine {

using Socket = asio::local::stream_protocol::socket;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Socket socket, std::weak_ptr<Door> door)
        : strand_(asio::make_strand(socket.get_executor())),
          socket_(std::move(socket)),
          door_(std::move(door)) {}

    // Any thread. Dropped once the connection is closed.
    void send(std::string line) {
        line.push_back('\n');
        asio::post(strand_, [self = shared_from_this(), line = std::move(line)]() mutable {
            if (self->closed_) return;
            self->queued_ += line.size();
            if (self->queued_ > kMaxQueuedBytes) {
                tech_log("служба: клиент pid " + std::to_string(self->pid_) +
                         " не читает ответы, соединение закрыто");
                self->shut();
                return;
            }
            self->queue_.push_back(std::move(line));
            if (!self->writing_) self->write_next();
        });
    }

    void close() {
        asio::post(strand_, [self = shared_from_this()] { self->shut(); });
    }

    // On the strand: the peer check, then one request a line until the peer goes or misbehaves.
    asio::awaitable<void> run(std::string group, RequestHandler on_request) {
        auto self = shared_from_this();
        auto verdict = check_peer(socket_.native_handle(), group);
        pid_ = verdict.pid;
        if (!verdict.served) {
            tech_log("служба: подключение uid " + std::to_string(verdict.uid) + " (pid " +
                     std::to_string(verdict.pid) + ") отклонено: " + verdict.why);
            shut();
            co_return;
        }
        if (auto door = door_.lock(); !door || !door->admit(self)) {
            shut();
            co_return;
        }
        std::string buffer;
        for (;;) {
            std::error_code ec;
            size_t n = co_await asio::async_read_until(
                socket_, asio::dynamic_buffer(buffer, kMaxRequestLine + 1), '\n',
                asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::not_found) {
                    tech_log("служба: строка запроса длиннее " + std::to_string(kMaxRequestLine) +
                             " байт, соединение pid " + std::to_string(pid_) + " закрыто");
                }
                break;
            }
            std::string line = buffer.substr(0, n - 1);
            buffer.erase(0, n);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            auto request = parse_request(line);
            if (!request) {
                tech_log("служба: строка запроса не объект команды, соединение pid " +
                         std::to_string(pid_) + " закрыто");
                break;
            }
            request->peer_uid = verdict.uid;
            std::weak_ptr<Connection> weak = self;
            on_request(std::move(*request), [weak](std::string answer) {
                if (auto c = weak.lock()) c->send(std::move(answer));
            });
        }
        shut();
    }

  private:
    void write_next() {
        writing_ = true;
        asio::async_write(
            socket_, asio::buffer(queue_.front()),
            asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, size_t) {
                self->writing_ = false;
                if (self->closed_ || ec) {
                    self->shut();
                    self->drop_queue();
                    return;
                }
                self->queued_ -= self->queue_.front().size();
                self->queue_.pop_front();
                if (!self->queue_.empty()) self->write_next();
            }));
    }

    // On the strand.
    void shut() {
        if (closed_) return;
        closed_ = true;
        std::error_code ignored;
        socket_.shutdown(Socket::shutdown_both, ignored);
        socket_.close(ignored);
        // A write under way still reads the front line: its handler drops the queue.
        if (!writing_) drop_queue();
        if (auto door = door_.lock()) door->forget(this);
    }

    void drop_queue() {
        queue_.clear();
        queued_ = 0;
    }

    friend class Door;
    asio::strand<asio::any_io_executor> strand_;
    Socket socket_;
    std::weak_ptr<Door> door_;
    std::deque<std::string> queue_;
    size_t queued_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    pid_t pid_ = 0;
};

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(500);

// The directory: made if missing, then it must be a directory of root's (not a link); it is
// given the group and mode 0750 each start, so an earlier mode or group never lingers.
Result<int, std::string> prepare_dir(const std::string& dir, gid_t gid) {
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
        return unexpected(dir + ": " + text::os_error_text(errno));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return unexpected(dir + ": " + text::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != 0) {
        ::close(fd);
        return unexpected(dir + ": not root's directory (uid " + std::to_string(st.st_uid) + ")");
    }
    if (::fchown(fd, 0, gid) != 0 || ::fchmod(fd, 0750) != 0) {
        int e = errno;
        ::close(fd);
        return unexpected(dir + ": " + text::os_error_text(e));
    }
    return fd;
}

}  // namespace

Door::Door(asio::io_context& io, DoorPlace place)
    : io_(io), place_(std::move(place)), acceptor_(io) {}

Result<std::shared_ptr<Door>, std::string> Door::open(asio::io_context& io, DoorPlace place) {
    std::shared_ptr<Door> door(new Door(io, std::move(place)));
    const auto& p = door->place_;
    gid_t gid = 0;
    if (auto g = group_id(p.group)) {
        gid = *g;
    } else {
        door->notes_.push_back("группа " + p.group + " не найдена: служба обслуживает только root");
    }
    auto dir = prepare_dir(p.dir, gid);
    if (!dir) return unexpected(std::move(dir).error());
    const int dir_fd = *dir;
    const std::string path = p.dir + "/" + p.name;
    auto fail = [&](const std::string& what) {
        ::close(dir_fd);
        return unexpected(path + ": " + what);
    };
    // Left by an engine that ended without removing it.
    if (::unlinkat(dir_fd, p.name.c_str(), 0) != 0 && errno != ENOENT)
        return fail(text::os_error_text(errno));
    std::error_code ec;
    door->acceptor_.open(asio::local::stream_protocol(), ec);
    if (!ec) door->acceptor_.bind(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) door->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    if (::fchownat(dir_fd, p.name.c_str(), 0, gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchmodat(dir_fd, p.name.c_str(), 0660, 0) != 0)
        return fail(text::os_error_text(errno));
    ::close(dir_fd);
    return door;
}

void Door::serve(RequestHandler on_request) {
    on_request_ = std::move(on_request);
    asio::co_spawn(io_, accept_loop(), asio::detached);
}

asio::awaitable<void> Door::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        std::error_code ec;
        Socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
            // Out of descriptors and the like: the next connection may fare better, after a
            // pause, so that a lasting fault neither spins nor floods the log.
            tech_log("служба: accept: " + ec.message());
            asio::steady_timer pause(io_, kAcceptRetryPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto c = std::make_shared<Connection>(std::move(socket), self);
        asio::co_spawn(c->strand_, c->run(place_.group, on_request_), asio::detached);
    }
}

bool Door::admit(const std::shared_ptr<Connection>& c) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    connections_.push_back(c);
    return true;
}

void Door::forget(const Connection* c) {
    std::lock_guard lk(mu_);
    std::erase_if(connections_, [c](const std::weak_ptr<Connection>& w) {
        auto p = w.lock();
        return !p || p.get() == c;
    });
}

void Door::broadcast(const std::string& line) {
    std::vector<std::shared_ptr<Connection>> to;
    {
        std::lock_guard lk(mu_);
        for (const auto& w : connections_) {
            if (auto c = w.lock()) to.push_back(std::move(c));
        }
    }
    for (const auto& c : to) c->send(line);
}

void Door::close() {
    std::vector<std::shared_ptr<Connection>> to;
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        closed_ = true;
        for (const auto& w : connections_) {
            if (auto c = w.lock()) to.push_back(std::move(c));
        }
        connections_.clear();
    }
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        std::error_code ignored;
        self->acceptor_.close(ignored);
    });
    for (const auto& c : to) c->close();
    ::unlink((place_.dir + "/" + place_.name).c_str());
}

}  // namespace pelbux::engine
