/*
 * Keeps one connection to the engine alive from a background thread and matches answers to the
 * calls waiting for them. loop connects, checks for an early refusal, and then sits in serve,
 * which cuts the stream into lines for handle_line. call may run on other threads: it files a
 * resolver in pending_ under a fresh id and writes the request, and the reader later delivers the
 * answer by that id. When a connection ends, drop fails whatever is still pending. mu_ guards the
 * shared state and is released before resolvers, hooks or log calls run, while write_mu in each
 * connection keeps request lines whole.
 */
#include "lib/engine_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "commands/vpn/tech_log.hpp"
#include "common/json_read.hpp"
#include "common/socket_io.hpp"
#include "pelbux/engine_settings.hpp"
#include "shell/headless/protocol_lines.hpp"

namespace pelbux {
namespace {

using ojson = nlohmann::ordered_json;

// A request line is small; one the engine does not read within this while means it is stuck.
constexpr std::chrono::seconds kWriteBudget{10};

// A connection that ends sooner than this without a line was not served: the link waits longer
// before each next try, as after a refusal.
constexpr std::chrono::seconds kServedAfter{2};
// How long a new connection is watched for the engine's refusal before it is announced; the
// door refuses as soon as it has looked the peer up, which takes milliseconds.
constexpr std::chrono::milliseconds kRefusalWait{250};

// The descriptor, or minus the error number.
int connect_unix(const std::string& path) {
    sockaddr_un addr{};
    // The path must leave one byte of sun_path free: addr is zeroed, so that byte serves as the
    // terminator.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved first, since close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return -e;
    }
    return fd;
}

std::string group_name() {
    return std::string(settings::kEngineGroup);
}

std::shared_ptr<EngineLink>& link_slot() {
    static auto* const slot = new std::shared_ptr<EngineLink>();  // leaked: read until exit
    return *slot;
}

}  // namespace

// No lock guards the slot, so the link must be set before other threads can read it.
void set_engine_link(std::shared_ptr<EngineLink> link) {
    link_slot() = std::move(link);
}

std::shared_ptr<EngineLink> engine_link() {
    return link_slot();
}

// Shared between the reader and the threads that send. The descriptor is closed when the last
// holder lets go, so a sender still writing cannot hit a number that has since been reused for
// another file.
struct EngineLink::Connection {
    explicit Connection(int f) : fd(f) {}
    ~Connection() { ::close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    const int fd;
    std::mutex write_mu;  // one request line at a time
};

std::string engine_not_member_text() {
    const std::string g = group_name();
    return "Вы не в группе " + g + ", а служба туннеля PELBUX обслуживает только её участников. "
           "Добавьте себя в группу (sudo usermod -aG " + g +
           " $USER), затем выйдите из системы и войдите снова.";
}

std::string engine_busy_text() {
    return "Служба туннеля PELBUX не приняла подключение: у вашего пользователя открыто слишком много "
           "подключений к ней. Закройте лишние окна PELBUX — это окно подключится само.";
}

shell::Answer engine_unavailable_answer(EngineTrouble why) {
    shell::Answer answer;
    switch (why) {
        case EngineTrouble::NotMember:
            answer = shell::Answer::failure(engine_not_member_text());
            answer.kind = std::string(kEngineNotMemberKind);
            break;
        case EngineTrouble::Busy:
            answer = shell::Answer::failure(engine_busy_text());
            answer.kind = std::string(kEngineBusyKind);
            break;
        case EngineTrouble::Absent:
            answer = shell::Answer::failure(std::string(kEngineUnavailableText));
            answer.kind = std::string(kEngineUnavailableKind);
            break;
    }
    return answer;
}

// Only a boolean true in "ok" is a success; a missing or differently typed one is a failure.
// {"id":3,"ok":true} without a value succeeds with null.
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

// The link must be owned by a shared_ptr, because start calls shared_from_this. The private
// constructor is out of reach of make_shared, hence the plain new.
std::shared_ptr<EngineLink> EngineLink::create(std::string socket_path) {
    return std::shared_ptr<EngineLink>(new EngineLink(std::move(socket_path)));
}

void EngineLink::start(Hooks hooks) {
    // Stored before the thread starts, which is why the thread can read hooks_ without the lock.
    hooks_ = std::move(hooks);
    // Detached, holding the link: the process ends without joining it.
    std::thread([link = shared_from_this()] {
        pthread_setname_np(pthread_self(), "pelbux-engine-link");
        // An exception leaving a thread's function would end the whole process, so it stops here.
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

uint64_t EngineLink::attempts() const {
    std::lock_guard lk(mu_);
    return attempts_;
}

EngineTrouble EngineLink::trouble() const {
    std::lock_guard lk(mu_);
    return trouble_;
}

// Wakes the link's thread wherever it waits: the notify ends a pause, the shutdown ends a blocking
// recv or poll. The descriptor is not closed here, as the reader may still be using it; the copied
// pointer keeps it open for the shutdown.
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

void EngineLink::set_trouble(EngineTrouble why) {
    {
        std::lock_guard lk(mu_);
        // Repeats of the same reason stay silent, so an engine that is absent for an hour of
        // retries costs one log line. loop clears trouble_told_ after a served connection, which
        // lets the next outage be logged again.
        if (trouble_told_ && trouble_ == why) return;
        trouble_ = why;
        trouble_told_ = true;
    }
    switch (why) {
        case EngineTrouble::Absent:
            tech_log("engine link: no engine answers on " + path_ + ", trying again");
            break;
        case EngineTrouble::NotMember:
            tech_log("engine link: " + path_ + " is not this user's: not in the group " + group_name() +
                     ", trying again less often");
            break;
        case EngineTrouble::Busy:
            tech_log("engine link: the engine holds all the connections it takes, trying again less often");
            break;
    }
}

// The predicate is checked before sleeping too, so a stop that came just before the wait is not
// missed.
bool EngineLink::pause(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, wait, [this] { return stopped_; });
}

void EngineLink::loop() {
    auto wait = kEngineRetryInterval;
    // Doubles up to the cap: 500, 1000, 2000, 4000, 8000, 16000, then 30000 ms, since 32000 would
    // exceed it.
    auto longer = [&wait] { wait = std::min(wait * 2, kEngineRetryMax); };
    for (;;) {
        {
            std::unique_lock lk(mu_);
            if (stopped_) return;
        }
        int fd = connect_unix(path_);
        if (fd < 0) {
            // A socket the user may not reach is no absent engine: the user is not in its group
            // (or not yet, in this login), and trying often changes nothing.
            const bool barred = fd == -EACCES || fd == -EPERM;
            set_trouble(barred ? EngineTrouble::NotMember : EngineTrouble::Absent);
            // Waits before the interval is raised, so the first barred try is followed by the
            // short wait.
            if (!pause(wait)) return;
            if (barred) longer();
            else wait = kEngineRetryInterval;
            continue;
        }
        auto conn = std::make_shared<Connection>(fd);
        {
            std::lock_guard lk(mu_);
            // A stop during connect found no conn_ to shut down, so it has to be noticed here,
            // under the same lock that publishes the connection. Returning releases conn, which
            // closes the descriptor.
            if (stopped_) return;
            // From here call may already send on this connection, even while the refusal is being
            // looked for; such calls are failed by drop if it is refused.
            conn_ = conn;
            ++attempts_;
        }
        // A refusal comes at once: it is looked for before the connection is announced, so a
        // refused window is never told that the engine is back.
        if (refused_at_once(conn)) {
            // refused_at_once has already set trouble_, so the calls failed here get the reason
            // for the refusal.
            drop(conn);
            if (!pause(wait)) return;
            longer();
            continue;
        }
        tech_log("engine link: connected to " + path_);
        if (hooks_.on_connected) hooks_.on_connected();
        const auto since = std::chrono::steady_clock::now();
        const bool got_lines = serve(conn);
        // One line is enough, and so is a quiet connection that lasted: closed after 300 ms
        // without a line is not served, closed after 5 s without one is.
        const bool served = got_lines || std::chrono::steady_clock::now() - since >= kServedAfter;
        if (served) {
            // Done before drop, which reads trouble_: calls in flight on a served connection are
            // then failed as Absent, not with a reason left from an earlier refusal.
            std::lock_guard lk(mu_);
            trouble_ = EngineTrouble::Absent;
            trouble_told_ = false;
        }
        drop(conn);
        tech_log("engine link: the engine went away");
        if (hooks_.on_disconnected) hooks_.on_disconnected();
        // Reconnects without a pause. If the engine is really gone, the connect fails and the wait
        // happens in that branch.
        if (served) {
            wait = kEngineRetryInterval;
            continue;
        }
        // Refused later than at once, or closed without a line: the same again soon is likely,
        // so each next try waits longer, and the engine's log is not filled with this window.
        if (!pause(wait)) return;
        longer();
    }
}

bool EngineLink::refused_at_once(const std::shared_ptr<Connection>& conn) {
    pollfd p{conn->fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, static_cast<int>(kRefusalWait.count()));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;  // quiet: served, or an engine that says nothing first
    char head[512];
    ssize_t got;
    do {
        // Peeking leaves the bytes in the socket, so when this is no refusal serve still reads the
        // line from its start.
        got = ::recv(conn->fd, head, sizeof head, MSG_PEEK);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;  // closed before a word: served and gone, for all the link knows
    std::string_view first(head, static_cast<size_t>(got));
    const size_t nl = first.find('\n');
    // A first line that is not complete in these bytes is not judged here; if it is a refusal
    // after all, handle_line recognizes it later.
    if (nl == std::string_view::npos) return false;
    // With exceptions off, bad JSON gives a discarded value, which is no object and so no refusal.
    ojson doc = ojson::parse(first.substr(0, nl), nullptr, false);
    if (!doc.is_object()) return false;
    const auto refused = doc.find(headless::kRefusedKey);
    if (refused == doc.end() || !refused->is_string()) return false;
    // Any reason other than the busy one is taken as not being a member.
    set_trouble(refused->get<std::string>() == headless::kRefusedBusy ? EngineTrouble::Busy
                                                                      : EngineTrouble::NotMember);
    return true;
}

bool EngineLink::serve(const std::shared_ptr<Connection>& conn) {
    std::string buffer;
    std::vector<char> chunk(64 * 1024);
    bool got_lines = false;
    for (;;) {
        ssize_t n = ::recv(conn->fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the engine's close or our own shutdown, negative an error; both end the
        // connection, and an unfinished line in buffer is discarded.
        if (n <= 0) return got_lines;
        // Bytes left from earlier reads hold no newline, so the search starts at the new ones.
        // With {"a kept and ":1} plus a newline and {" arriving, it starts at 3, finds the newline
        // at 7, hands on bytes 0 to 6 and keeps the last two for the next read.
        size_t scanned = buffer.size();
        buffer.append(chunk.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            size_t nl = buffer.find('\n', scanned);
            if (nl == std::string::npos) break;
            // The view points into buffer, which therefore stays unchanged until all complete
            // lines are handled; the erase comes after the loop.
            if (!handle_line(std::string_view(buffer).substr(start, nl - start))) return got_lines;
            got_lines = true;
            start = nl + 1;
            scanned = start;
        }
        buffer.erase(0, start);
        // Measured once complete lines are gone, so many short lines in a row do not count against
        // the limit, only the unfinished one.
        if (buffer.size() > kEngineLineMax) {
            tech_log("engine link: a line longer than the link takes, connection dropped");
            return got_lines;
        }
    }
}

// Lines that are empty, unreadable or of no known shape are skipped with true, so one bad line
// does not cost the connection. A refusal is looked for first, then an event, then an answer by
// id.
bool EngineLink::handle_line(std::string_view line) {
    if (line.empty()) return true;
    // Validated first (depth, UTF-8) by the house reader; read again keeping the key order
    // the engine gave, which the page receives unchanged.
    if (!json_read::parse(line)) {
        tech_log("engine link: an unreadable line from the engine, dropped");
        return true;
    }
    ojson doc = ojson::parse(line, nullptr, false);
    if (!doc.is_object()) return true;
    if (auto refused = doc.find(headless::kRefusedKey); refused != doc.end() && refused->is_string()) {
        set_trouble(refused->get<std::string>() == headless::kRefusedBusy ? EngineTrouble::Busy
                                                                          : EngineTrouble::NotMember);
        return false;
    }
    if (auto event = doc.find("event"); event != doc.end() && event->is_string()) {
        if (!hooks_.on_event) return true;
        const auto payload = doc.find("payload");
        hooks_.on_event(event->get<std::string>(),
                        payload == doc.end() ? shell::json(nullptr) : shell::json(*payload));
        return true;
    }
    const auto id = doc.find("id");
    // Ids are handed out as unsigned numbers from 1, so a negative, fractional or text id can
    // match no call.
    if (id == doc.end() || !id->is_number_unsigned()) return true;
    std::optional<shell::Resolver> resolver;
    {
        std::lock_guard lk(mu_);
        auto it = pending_.find(id->get<uint64_t>());
        // Nobody waits for this id, for example because it was answered before.
        if (it == pending_.end()) return true;
        // Taken out under the lock but delivered after it: a resolver that makes another call
        // would otherwise block on mu_. Erasing the entry also keeps a second answer with the same
        // id from reaching it.
        resolver = std::move(it->second);
        pending_.erase(it);
    }
    resolver->deliver(answer_from_line(doc));
    return true;
}

void EngineLink::drop(const std::shared_ptr<Connection>& conn) {
    std::map<uint64_t, shell::Resolver> orphans;
    EngineTrouble why;
    {
        std::lock_guard lk(mu_);
        // Clearing conn_ and emptying pending_ under one lock leaves no gap for a call: either it
        // was filed before and is failed below, or it finds conn_ null and fails itself.
        if (conn_ == conn) conn_.reset();
        orphans.swap(pending_);
        why = trouble_;
    }
    for (auto& [id, resolver] : orphans) resolver.deliver(engine_unavailable_answer(why));
}

void EngineLink::call(const std::string& cmd, const shell::json& args, shell::Resolver resolver) {
    std::shared_ptr<Connection> conn;
    uint64_t id = 0;
    EngineTrouble why;
    {
        std::lock_guard lk(mu_);
        conn = conn_;
        why = trouble_;
        if (conn) {
            id = next_id_++;
            // Filed before the request is written, because the answer can arrive on the reader's
            // thread before write_all returns.
            pending_.emplace(id, resolver);
        }
    }
    if (!conn) {
        resolver.deliver(engine_unavailable_answer(why));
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
        // A lock apart from mu_, so a slow write, up to kWriteBudget, holds up other senders but
        // not the reader or stop.
        std::lock_guard wl(conn->write_mu);
        sent = sockio::write_all(conn->fd, text, std::chrono::steady_clock::now() + kWriteBudget).has_value();
    }
    if (sent) return;
    // The reader sees the end of the connection and fails what is still pending, this call too.
    tech_log("engine link: a request could not be sent, connection dropped");
    ::shutdown(conn->fd, SHUT_RDWR);
}

// Must not be called from the link's own thread, such as in a hook: that thread is the one that
// reads the answer, so the wait could only time out. The timeout starts after call returns, so
// time spent writing comes on top of it.
shell::Answer EngineLink::call_and_wait(const std::string& cmd, const shell::json& args,
                                        std::chrono::milliseconds timeout) {
    // Shared with the resolver, so an answer that comes after the timeout still finds a live
    // promise to set.
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto future = promise->get_future();
    call(cmd, args, shell::Resolver([promise](shell::Answer a) { promise->set_value(std::move(a)); }));
    if (future.wait_for(timeout) != std::future_status::ready) {
        return shell::Answer::failure("the engine did not answer " + cmd + " in time");
    }
    return future.get();
}

}  // namespace pelbux
