#include "commands/desktop_tun/session/api_port.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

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
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, p->ai_addr, p->ai_addrlen) == 0 && ::listen(fd, 128) == 0) free = true;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return free;
}

uint16_t pick_api_port(const std::function<bool(uint16_t)>& is_free) {
    for (uint16_t p = kApiPortFirst; p <= kApiPortLast; ++p) {
        if (is_free(p) && is_free(static_cast<uint16_t>(p + kProbePortOffset))) return p;
    }
    return kApiPortFirst;
}

}  // namespace pelbux::session
