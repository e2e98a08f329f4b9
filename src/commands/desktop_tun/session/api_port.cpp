/*
 * Finds a pair of free local ports, ten apart, for the core. choose_api_port tries the fixed pairs
 * in ascending order, then random draws, and tests both ports of a pair through the is_free
 * callback, by default a real bind and listen. Nothing is reserved: a port may be taken between
 * the test and the core's start.
 */
#include "commands/desktop_tun/session/api_port.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <string>

namespace pelbux::session {

bool local_port_free(uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo("127.0.0.1", service.c_str(), &hints, &res) != 0) return false;
    bool free = false;
    for (addrinfo* p = res; p && !free; p = p->ai_next) {
        int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        // A socket that cannot be created skips to the next address; if none can be bound, the
        // port counts as busy.
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, p->ai_addr, p->ai_addrlen) == 0 && ::listen(fd, 128) == 0) free = true;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return free;
}

namespace {

uint32_t own_draw() {
    // The generator is shared by the whole process, and drawing changes its state, so draws are
    // serialised.
    static std::mutex mu;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard lk(mu);
    return static_cast<uint32_t>(rng());
}

// The sum must fit 16 bits; both port ranges end far below that limit.
bool pair_free(const PortFree& is_free, uint16_t p) {
    return is_free(p) && is_free(static_cast<uint16_t>(p + kProbePortOffset));
}

}  // namespace

std::optional<uint16_t> draw_api_port(const PortFree& is_free, const PortDraw& draw,
                                      std::optional<uint16_t> avoid) {
    // 32757 - 20000 + 1 = 12758 possible ports. A draw of 12760 leaves remainder 2 and gives port
    // 20002, with 20012 as its partner.
    constexpr uint32_t span = uint32_t{kDrawnPortLast} - kDrawnPortFirst + 1;
    for (int i = 0; i < kPortDraws; ++i) {
        const uint32_t r = draw ? draw() : own_draw();
        const auto p = static_cast<uint16_t>(kDrawnPortFirst + r % span);
        // A draw that hits the avoided port still uses up one of the attempts.
        if (avoid && p == *avoid) continue;
        if (pair_free(is_free, p)) return p;
    }
    return std::nullopt;
}

ApiPortChoice choose_api_port(const PortFree& is_free, const PortDraw& draw) {
    for (uint16_t p = kApiPortFirst; p <= kApiPortLast; ++p) {
        if (pair_free(is_free, p)) return {p, false};
    }
    if (auto drawn = draw_api_port(is_free, draw)) return {*drawn, true};
    return {kApiPortFirst, false};
}

}  // namespace pelbux::session
