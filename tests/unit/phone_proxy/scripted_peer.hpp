// A one-connection TCP peer on 127.0.0.1 that plays a script: read so many bytes, send bytes,
// wait, close (cleanly or with a reset). It records everything it received, up to the client's
// end of stream, so a test can check the exact bytes the client sent.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelbux::phone::testing {

struct Step {
    enum Kind { Read, Send, Wait, Reset } kind;
    std::string bytes;  // Send
    size_t count = 0;   // Read
    int ms = 0;         // Wait
};
inline Step read_n(size_t n) { return {Step::Read, {}, n, 0}; }
inline Step send(std::string b) { return {Step::Send, std::move(b), 0, 0}; }
inline Step wait_ms(int ms) { return {Step::Wait, {}, 0, ms}; }
inline Step reset() { return {Step::Reset, {}, 0, 0}; }

class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 4) != 0)
            std::abort();
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
    }
    uint16_t port() const { return port_; }
    // What the client sent; waits for the peer to finish its script and the client's end.
    std::string received() {
        if (thread_.joinable()) thread_.join();
        std::lock_guard lk(mu_);
        return received_;
    }

private:
    void run() {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        bool open = true;
        for (const Step& s : script_) {
            if (s.kind == Step::Read) {
                size_t got = 0;
                char buf[512];
                while (got < s.count) {
                    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, s.count - got), 0);
                    if (n <= 0) break;
                    keep(buf, static_cast<size_t>(n));
                    got += static_cast<size_t>(n);
                }
            } else if (s.kind == Step::Send) {
                ::send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
            } else if (s.kind == Step::Wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
            } else {
                linger l{1, 0};  // close with a reset
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(fd);
                open = false;
                break;
            }
        }
        if (!open) return;
        // Half-close, then keep what the client still sends until it closes.
        ::shutdown(fd, SHUT_WR);
        char buf[512];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            keep(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    }
    void keep(const char* p, size_t n) {
        std::lock_guard lk(mu_);
        received_.append(p, n);
    }

    std::vector<Step> script_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::string received_;
};

}  // namespace pelbux::phone::testing
