#include "engine/door.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string_view>

#include "commands/vpn/tech_log.hpp"
#include "common/text.hpp"
#include "engine/peer_check.hpp"
#include "shell/headless/protocol_lines.hpp"

namespace pelbux::engine {

using Socket = asio::local::stream_protocol::socket;

// The one line a refused peer gets before its connection closes, so that its window can say
// why and wait instead of coming straight back.
static void send_refusal(Socket& socket, std::string_view reason) {
    nlohmann::ordered_json line;
    line[std::string(headless::kRefusedKey)] = reason;
    std::string text = line.dump() + "\n";
    // Small and the connection new: the socket's buffer takes it at once, or it is lost.
    (void)::send(socket.native_handle(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Socket socket, std::weak_ptr<Door> door)
        : strand_(asio::make_strand(socket.get_executor())),
          socket_(std::move(socket)),
          resume_(strand_),
          door_(std::move(door)) {}

    // Any thread. Dropped once the connection is closed.
    void send(std::string line) { post_line(std::move(line), false); }

    void close() {
        asio::post(strand_, [self = shared_from_this()] { self->shut(); });
    }

    // On the strand: the peer check, then one request a line until the peer goes or misbehaves.
    asio::awaitable<void> run(std::string group, RequestHandler on_request) {
        auto self = shared_from_this();
        auto verdict = check_peer(socket_.native_handle(), group);
        pid_ = verdict.pid;
        uid_ = verdict.uid;
        auto door = door_.lock();
        if (!verdict.served) {
            if (door) {
                door->note_refusal(verdict.uid, verdict.pid,
                                   "служба: подключение uid " + std::to_string(verdict.uid) + " (pid " +
                                       std::to_string(verdict.pid) + ") отклонено: " + verdict.why);
            }
            send_refusal(socket_, headless::kRefusedNotMember);
            shut();
            co_return;
        }
        const auto admission = door ? door->admit(self, verdict.uid) : Door::Admission::Closed;
        if (admission == Door::Admission::UserFull) {
            door->note_refusal(verdict.uid, verdict.pid,
                               "служба: подключение uid " + std::to_string(verdict.uid) + " (pid " +
                                   std::to_string(verdict.pid) + ") отклонено: у пользователя уже " +
                                   std::to_string(kMaxConnectionsPerUser) + " подключений");
            send_refusal(socket_, headless::kRefusedBusy);
        }
        if (admission != Door::Admission::Served) {
            shut();
            co_return;
        }
        admitted_ = true;
        door.reset();
        std::string buffer;
        for (;;) {
            // Back-pressure: the next request waits in the peer's socket while this one is
            // behind, and reading resumes as its answers go out.
            while (!closed_ && behind()) {
                std::error_code ignored;
                resume_.expires_at(asio::steady_timer::time_point::max());
                co_await resume_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            if (closed_) break;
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
            ++in_flight_;
            std::weak_ptr<Connection> weak = self;
            on_request(std::move(*request), [weak](std::string answer) {
                if (auto c = weak.lock()) c->post_line(std::move(answer), true);
            });
        }
        shut();
    }

  private:
    bool behind() const { return in_flight_ >= kMaxInFlight || queued_ > kReadPauseBytes; }

    // Any thread: an answer (which ends a request in flight) or an event for the peer.
    void post_line(std::string line, bool answer) {
        line.push_back('\n');
        asio::post(strand_, [self = shared_from_this(), line = std::move(line), answer]() mutable {
            if (answer && self->in_flight_ > 0) --self->in_flight_;
            if (self->closed_) return;
            self->enqueue(std::move(line));
            self->wake();
        });
    }

    // On the strand.
    void enqueue(std::string line) {
        auto door = door_.lock();
        const bool was_behind = queued_ > kReadPauseBytes;
        const size_t total = door ? door->queued_total_.load() + line.size() : 0;
        if (queued_ + line.size() > kMaxQueuedBytes || (was_behind && total > kMaxQueuedTotal)) {
            tech_log("служба: клиент pid " + std::to_string(pid_) +
                     " не читает ответы, соединение закрыто");
            shut();
            return;
        }
        account(static_cast<ptrdiff_t>(line.size()));
        queue_.push_back(std::move(line));
        if (!writing_) write_next();
    }

    void account(ptrdiff_t bytes) {
        queued_ = static_cast<size_t>(static_cast<ptrdiff_t>(queued_) + bytes);
        if (auto door = door_.lock()) {
            if (bytes >= 0) door->queued_total_ += static_cast<size_t>(bytes);
            else door->queued_total_ -= static_cast<size_t>(-bytes);
        }
    }

    // The read loop, when it waits for this connection to catch up.
    void wake() {
        if (closed_ || !behind()) resume_.cancel();
    }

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
                self->account(-static_cast<ptrdiff_t>(self->queue_.front().size()));
                self->queue_.pop_front();
                if (!self->queue_.empty()) self->write_next();
                self->wake();
            }));
    }

    // On the strand.
    void shut() {
        if (closed_) return;
        closed_ = true;
        std::error_code ignored;
        socket_.shutdown(Socket::shutdown_both, ignored);
        socket_.close(ignored);
        resume_.cancel();
        // A write under way still reads the front line: its handler drops the queue.
        if (!writing_) drop_queue();
        if (auto door = door_.lock()) door->forget(this, admitted_, uid_);
    }

    void drop_queue() {
        account(-static_cast<ptrdiff_t>(queued_));
        queue_.clear();
    }

    friend class Door;
    asio::strand<asio::any_io_executor> strand_;
    Socket socket_;
    asio::steady_timer resume_;  // the read loop waits on it while the connection is behind
    std::weak_ptr<Door> door_;
    std::deque<std::string> queue_;
    size_t queued_ = 0;
    size_t in_flight_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    bool admitted_ = false;
    pid_t pid_ = 0;
    uid_t uid_ = 0;
};

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(500);
// Refusals remembered so that the same peer's next tries leave no further line.
constexpr size_t kRefusalsRemembered = 64;

// The descriptors the process holds now.
size_t open_descriptors() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n;
}

// What the descriptor limit leaves the door: the limit less what is open and the reserve, and
// never more than half of it, the other half being the pre-flight scan's and the session's.
size_t connection_cap_now() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
    const size_t limit = static_cast<size_t>(lim.rlim_cur);
    const size_t used = open_descriptors() + kReservedDescriptors;
    const size_t left = std::min(limit > used ? limit - used : 0, limit / 2);
    return std::max(left, kMinConnections);
}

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
    door->connection_cap_ = connection_cap_now();
    return door;
}

void Door::serve(RequestHandler on_request) {
    on_request_ = std::move(on_request);
    asio::co_spawn(io_, accept_loop(), asio::detached);
}

asio::awaitable<void> Door::accept_loop() {
    auto self = shared_from_this();
    bool told = false;
    for (;;) {
        std::error_code ec;
        Socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
            // Out of descriptors and the like: the next connection may fare better, after a
            // pause, so that a lasting fault neither spins nor floods the log.
            if (!told) tech_log("служба: accept: " + ec.message());
            told = true;
            asio::steady_timer pause(io_, kAcceptRetryPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        told = false;
        // Every connection holds a descriptor from here, checked or not: past the cap it is
        // refused at once, and the reserve stays the engine's.
        if (open_.load() >= connection_cap_) {
            send_refusal(socket, headless::kRefusedBusy);
            note_refusal(uid_t(-1), 0, "служба: подключение отклонено: открыто " +
                                           std::to_string(connection_cap_) + " подключений");
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        ++open_;
        auto c = std::make_shared<Connection>(std::move(socket), self);
        asio::co_spawn(c->strand_, c->run(place_.group, on_request_), asio::detached);
    }
}

Door::Admission Door::admit(const std::shared_ptr<Connection>& c, uid_t uid) {
    std::lock_guard lk(mu_);
    if (closed_) return Admission::Closed;
    if (uid != 0) {
        size_t& held = per_user_[uid];
        if (held >= kMaxConnectionsPerUser) return Admission::UserFull;
        ++held;
    }
    connections_.push_back(c);
    return Admission::Served;
}

void Door::forget(const Connection* c, bool admitted, uid_t uid) {
    --open_;
    std::lock_guard lk(mu_);
    if (admitted && uid != 0) {
        if (auto it = per_user_.find(uid); it != per_user_.end() && --it->second == 0) per_user_.erase(it);
    }
    std::erase_if(connections_, [c](const std::weak_ptr<Connection>& w) {
        auto p = w.lock();
        return !p || p.get() == c;
    });
}

void Door::note_refusal(uid_t uid, pid_t pid, const std::string& line) {
    {
        std::lock_guard lk(mu_);
        auto key = std::make_tuple(uid, pid, line);
        if (std::find(refused_.begin(), refused_.end(), key) != refused_.end()) return;
        refused_.push_back(std::move(key));
        if (refused_.size() > kRefusalsRemembered) refused_.pop_front();
    }
    tech_log(line);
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
