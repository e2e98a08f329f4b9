// What the probe gate (an HTTP proxy on a Unix socket) and the target behind it answer, as the
// gate client and the echo probe read it: the input is served byte for byte by a peer on a
// socket file, then the connection closes. The outcome is always a value, and Passed only when
// the reply check holds.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "commands/desktop_tun/ladder/probes.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace pelbux::ladder;

struct Listener {
    int fd = -1;
    std::string path;
    Listener() {
        char dir[] = "/tmp/pelbux-fuzz-gate.XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        path = std::string(dir) + "/probe.sock";
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0)
            std::abort();
    }
};

const Listener& listener() {
    static const Listener l;
    return l;
}

// Serves one connection: sends the scripted bytes, reads whatever comes, closes.
void serve(std::string bytes) {
    const int c = ::accept4(listener().fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    char buf[512];
    timeval tv{0, 200000};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(pelbux::fuzz::as_text(data, size));
    std::thread peer(serve, bytes);
    const GateResult r = gate_connect({"probe-1", "pw", listener().path}, "api.example",
                                      "/api/echo", ProbeClock::now() + std::chrono::seconds(2));
    peer.join();
    if (const auto* p = std::get_if<GatePassed>(&r)) {
        PELBUX_FUZZ_CHECK(p->bytes > 0 && p->bytes <= size);
        PELBUX_FUZZ_CHECK(bytes.find(echo_marker()) != std::string::npos);
    }
    if (const auto* f = std::get_if<GateFailed>(&r)) PELBUX_FUZZ_CHECK(!f->text.empty());
    if (const auto* d = std::get_if<GateDown>(&r)) PELBUX_FUZZ_CHECK(d->text.starts_with("gate "));

    // The reply check on its own, over the first bytes as the echo probe keeps them.
    const std::string kept = bytes.substr(0, 512);
    const bool plain = reply_ok(kept, kept.size(), false);
    PELBUX_FUZZ_CHECK(plain == (kept.size() >= 64 || (kept.size() >= 5 && kept.starts_with("HTTP/"))));
    (void)content_length(bytes);
    return 0;
}
