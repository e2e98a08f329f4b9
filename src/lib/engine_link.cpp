#include "lib/engine_link.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "commands/vpn/tech_log.hpp"
#include "common/json_read.hpp"
#include "common/socket_io.hpp"

namespace pelbux {
namespace {

using ojson = nlohmann::ordered_json;

// A request line is small; one the engine does not read within this while means it is stuck.
constexpr std::chrono::seconds kWriteBudget{10};

int connect_unix(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::shared_ptr<EngineLink>& link_slot() {
    static auto* const slot = new std::shared_ptr<EngineLink>();  // leaked: read until exit
    return *slot;
}

}  // namespace

void set_engine_link(std::shared_ptr<EngineLink> link) {
    link_slot() = std::move(link);
}

std::shared_ptr<EngineLink> engine_link() {
    return link_slot();
}

struct EngineLink::Connection {
    explicit Connection(int f) : fd(f) {}
    ~Connection() { ::close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    const int fd;
    std::mutex write_mu;  // one request line at a time
};

shell::Answer engine_unavailable_answer() {
    auto answer = shell::Answer::failure(std::string(kEngineUnavailableText));
    answer.kind = std::string(kEngineUnavailableKind);
    return answer;
}

shell::Answer answer_from_line(const ojson& line) {
    const auto ok = line.find("ok");
    if (ok != line.end() && ok->is_boolean() && ok->get<bool>()) {
        const auto value = line.find("value");
        return shell::Answer::success(value == line.end() ? ojson(nullptr) : *value);
    }
    const auto error = line.find("error");
    auto answer = shell::Answer::failure(error != line.end() && error->is_string()
                                             ? error->get<std::string>()
                                             : std::string("the engine answered without a text"));
    const auto kind = line.find("kind");
    if (kind != line.end() && kind->is_string()) answer.kind = kind->get<std::string>();
    return answer;
}

EngineLink::EngineLink(std::string socket_path) : path_(std::move(socket_path)) {}

std::shared_ptr<EngineLink> EngineLink::create(std::string socket_path) {
    return std::shared_ptr<EngineLink>(new EngineLink(std::move(socket_path)));
}

void EngineLink::start(Hooks hooks) {
    hooks_ = std::move(hooks);
    // Detached, holding the link: the process ends without joining it.
    std::thread([link = shared_from_this()] {
        pthread_setname_np(pthread_self(), "pelbux-engine-link");
        try {
            link->loop();
        } catch (...) {
            tech_log("engine link: its thread ended on an exception");
        }
    }).detach();
}

bool EngineLink::connected() const {
    std::lock_guard lk(mu_);
    return conn_ != nullptr;
}

void EngineLink::stop() {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        conn = conn_;
    }
    cv_.notify_all();
    if (conn) ::shutdown(conn->fd, SHUT_RDWR);
}

void EngineLink::loop() {
    bool told_absent = false;
    for (;;) {
        {
            std::unique_lock lk(mu_);
            if (stopped_) return;
        }
        int fd = connect_unix(path_);
        if (fd < 0) {
            if (!told_absent) tech_log("engine link: no engine answers on " + path_ + ", trying again");
            told_absent = true;
            std::unique_lock lk(mu_);
            cv_.wait_for(lk, kEngineRetryInterval, [this] { return stopped_; });
            continue;
        }
        told_absent = false;
        auto conn = std::make_shared<Connection>(fd);
        {
            std::lock_guard lk(mu_);
            if (stopped_) return;
            conn_ = conn;
        }
        tech_log("engine link: connected to " + path_);
        if (hooks_.on_connected) hooks_.on_connected();
        serve(conn);
        drop(conn);
        tech_log("engine link: the engine went away");
        if (hooks_.on_disconnected) hooks_.on_disconnected();
    }
}

void EngineLink::serve(const std::shared_ptr<Connection>& conn) {
    std::string buffer;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        ssize_t n = ::recv(conn->fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        size_t scanned = buffer.size();
        buffer.append(chunk.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            size_t nl = buffer.find('\n', scanned);
            if (nl == std::string::npos) break;
            handle_line(std::string_view(buffer).substr(start, nl - start));
            start = nl + 1;
            scanned = start;
        }
        buffer.erase(0, start);
        if (buffer.size() > kEngineLineMax) {
            tech_log("engine link: a line longer than the link takes, connection dropped");
            return;
        }
    }
}

void EngineLink::handle_line(std::string_view line) {
    if (line.empty()) return;
    // Validated first (depth, UTF-8) by the house reader; read again keeping the key order
    // the engine gave, which the page receives unchanged.
    if (!json_read::parse(line)) {
        tech_log("engine link: an unreadable line from the engine, dropped");
        return;
    }
    ojson doc = ojson::parse(line, nullptr, false);
    if (!doc.is_object()) return;
    if (auto event = doc.find("event"); event != doc.end() && event->is_string()) {
        if (!hooks_.on_event) return;
        const auto payload = doc.find("payload");
        hooks_.on_event(event->get<std::string>(),
                        payload == doc.end() ? shell::json(nullptr) : shell::json(*payload));
        return;
    }
    const auto id = doc.find("id");
    if (id == doc.end() || !id->is_number_unsigned()) return;
    std::optional<shell::Resolver> resolver;
    {
        std::lock_guard lk(mu_);
        auto it = pending_.find(id->get<uint64_t>());
        if (it == pending_.end()) return;
        resolver = std::move(it->second);
        pending_.erase(it);
    }
    resolver->deliver(answer_from_line(doc));
}

void EngineLink::drop(const std::shared_ptr<Connection>& conn) {
    std::map<uint64_t, shell::Resolver> orphans;
    {
        std::lock_guard lk(mu_);
        if (conn_ == conn) conn_.reset();
        orphans.swap(pending_);
    }
    for (auto& [id, resolver] : orphans) resolver.deliver(engine_unavailable_answer());
}

void EngineLink::call(const std::string& cmd, const shell::json& args, shell::Resolver resolver) {
    std::shared_ptr<Connection> conn;
    uint64_t id = 0;
    {
        std::lock_guard lk(mu_);
        conn = conn_;
        if (conn) {
            id = next_id_++;
            pending_.emplace(id, resolver);
        }
    }
    if (!conn) {
        resolver.deliver(engine_unavailable_answer());
        return;
    }
    ojson request;
    request["id"] = id;
    request["cmd"] = cmd;
    request["args"] = args;
    std::string text = json_read::dump_compact(request);
    text.push_back('\n');
    bool sent;
    {
        std::lock_guard wl(conn->write_mu);
        sent = sockio::write_all(conn->fd, text, std::chrono::steady_clock::now() + kWriteBudget).has_value();
    }
    if (sent) return;
    // The reader sees the end of the connection and fails what is still pending, this call too.
    tech_log("engine link: a request could not be sent, connection dropped");
    ::shutdown(conn->fd, SHUT_RDWR);
}

shell::Answer EngineLink::call_and_wait(const std::string& cmd, const shell::json& args,
                                        std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto future = promise->get_future();
    call(cmd, args, shell::Resolver([promise](shell::Answer a) { promise->set_value(std::move(a)); }));
    if (future.wait_for(timeout) != std::future_status::ready) {
        return shell::Answer::failure("the engine did not answer " + cmd + " in time");
    }
    return future.get();
}

}  // namespace pelbux
