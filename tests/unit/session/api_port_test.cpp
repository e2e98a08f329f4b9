#include "commands/desktop_tun/session/api_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

namespace pelbux::session {
namespace {

TEST(PickApiPort, FirstCandidateWhosePortAndProbePortAreFree) {
    struct Case {
        std::set<uint16_t> busy;
        uint16_t want;
    };
    const Case cases[] = {
        {{}, 15490},
        {{15490}, 15491},
        {{15500}, 15491},  // the probe port of 15490 is taken
        {{15490, 15501, 15492}, 15493},
        {{15490, 15491, 15492, 15493}, 15490},  // none free: still the first
        {{15500, 15501, 15502, 15503}, 15490},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pick_api_port([&](uint16_t p) { return c.busy.count(p) == 0; }), c.want);
    }
}

TEST(LocalPortFree, AListenerMakesThePortBusy) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    uint16_t port = ntohs(a.sin_port);
    EXPECT_FALSE(local_port_free(port));
    ::close(fd);
    EXPECT_TRUE(local_port_free(port));
}

}  // namespace
}  // namespace pelbux::session
