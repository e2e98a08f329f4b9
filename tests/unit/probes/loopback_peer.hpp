// A real peer on 127.0.0.1 for the probe tests: it accepts connections on a free port and runs
// the test's script on each, on a thread of its own; it records what the client sent.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelbux::ladder::testing {

inline std::string read_n(int fd, size_t n) {
    std::string out;
    char buf[512];
    while (out.size() < n) {
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// Reads until the text ends with `end` (or the client stops).
inline std::string read_until(int fd, const std::string& end) {
    std::string out;
    char c;
    while (!out.ends_with(end) && ::recv(fd, &c, 1, 0) == 1) out += c;
    return out;
}

inline void send_text(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Closes with a reset instead of a clean end.
inline void reset_close(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Keeps the connection open without a word until the client goes.
inline void stay_silent(int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

// A loopback port nothing listens on. Its socket stays bound, without listening, for the rest of
// the test process: a connect is refused as by a closed port, and no test running beside it can
// take the port number meanwhile (one that did turned the refusals into its TLS server's answers).
inline uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

class LoopbackPeer {
  public:
    // Test servers write to clients that may have gone; that must not end the test process.
    static inline const bool kSigpipeIgnored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();

    // script(fd, recorded): talks to one client; the peer closes fd afterwards unless the script
    // returns false (it closed it itself).
    using Script = std::function<bool(int fd, std::string& recorded)>;

    // A peer on a Unix socket in a fresh temporary directory instead (path()).
    struct OnUnixSocket {};
    LoopbackPeer(OnUnixSocket, Script script) : script_(std::move(script)) {
        char dir[] = "/tmp/pelbux-peer-XXXXXX";
        dir_ = ::mkdtemp(dir) ? dir : "";
        path_ = dir_ + "/gate.sock";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path_.c_str(), path_.size());
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listener_, 64);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    explicit LoopbackPeer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listener_, 64);
        socklen_t len = sizeof sa;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackPeer() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(listener_);
        if (!path_.empty()) {
            ::unlink(path_.c_str());
            ::rmdir(dir_.c_str());
        }
    }
    uint16_t port() const { return port_; }
    const std::string& path() const { return path_; }
    // What every accepted client sent, once their scripts have ended.
    std::vector<std::string> recorded() {
        std::unique_lock lk(mu_);
        done_.wait_for(lk, std::chrono::seconds(10),
                       [this] { return recorded_.size() == accepted_.load(); });
        return recorded_;
    }
    std::string first_recorded() {
        auto all = recorded();
        return all.empty() ? std::string() : all.front();
    }

  private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            workers_.emplace_back([this, fd] {
                std::string rec;
                const bool close_it = script_(fd, rec);
                if (close_it) ::close(fd);
                std::lock_guard lk(mu_);
                recorded_.push_back(std::move(rec));
                done_.notify_all();
            });
        }
    }

    Script script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::string dir_;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    std::condition_variable done_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::vector<std::string> recorded_;
};

}  // namespace pelbux::ladder::testing
