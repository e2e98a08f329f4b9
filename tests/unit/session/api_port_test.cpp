/*
 * Checks how a local API port is chosen together with its probe port, which lies kProbePortOffset
 * above it; a pair counts as free when both ports are. The first tests replace the port check, and
 * where the result must be exact also the random numbers, so they touch no socket. The later ones
 * open real listeners on loopback and use the built-in check, so their outcome depends on the
 * ports of the machine.
 */
#include "commands/desktop_tun/session/api_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace pelbux::session {
namespace {

// A scripted source of random numbers: the given values in turn, then zeros.
PortDraw draws(std::vector<uint32_t> values) {
    // The position is shared, so copies of the returned function carry on in the same sequence and
    // do not start over.
    auto at = std::make_shared<size_t>(0);
    return [values = std::move(values), at]() -> uint32_t {
        return *at < values.size() ? values[(*at)++] : 0;
    };
}

// Both ends of the range count, hence the + 1. A draw is reduced modulo this span: kSpan + 5 lands
// on kDrawnPortFirst + 5, and kSpan - 1 on kDrawnPortLast.
constexpr uint32_t kSpan = uint32_t{kDrawnPortLast} - kDrawnPortFirst + 1;

TEST(ChooseApiPort, FixedPairsFirstThenADrawnPairThenTheFirstFixedOne) {
    struct Case {
        const char* what;
        std::function<bool(uint16_t)> busy;
        std::vector<uint32_t> draws;
        uint16_t want;
        bool drawn;
    };
    // The set is captured by value because the predicate outlives the argument it was built from.
    auto in = [](std::set<uint16_t> ports) {
        return [ports](uint16_t p) { return ports.count(p) != 0; };
    };
    const uint16_t second_draw = kDrawnPortFirst + 7;
    // In the case of the taken probe port, draw 0 gives kDrawnPortFirst, whose probe port 10
    // higher is busy, so draw 7 decides. When no port is free at all, the answer is 15490 with
    // `drawn` false, the same as when all are free.
    const Case cases[] = {
        {"all free", in({}), {}, 15490, false},
        {"first port taken", in({15490}), {}, 15491, false},
        {"probe port of the first taken", in({15500}), {}, 15491, false},
        {"only the last pair left", in({15490, 15501, 15492}), {}, 15493, false},
        {"the four API ports held", in({15490, 15491, 15492, 15493}), {5}, kDrawnPortFirst + 5, true},
        {"the four probe ports held", in({15500, 15501, 15502, 15503}), {kSpan + 5},
         kDrawnPortFirst + 5, true},
        // A drawn pair whose probe port is taken is passed over for the next draw.
        {"drawn probe port taken", in({15490, 15491, 15492, 15493, kDrawnPortFirst + 10}), {0, 7},
         second_draw, true},
        {"the top of the range", in({15490, 15491, 15492, 15493}), {kSpan - 1}, kDrawnPortLast, true},
        {"nothing free anywhere", [](uint16_t) { return true; }, {}, 15490, false},
    };
    for (const auto& c : cases) {
        // The cases name busy ports while choose_api_port asks for free ones, hence the negation.
        const ApiPortChoice got = choose_api_port([&](uint16_t p) { return !c.busy(p); }, draws(c.draws));
        EXPECT_EQ(got.port, c.want) << c.what;
        EXPECT_EQ(got.drawn, c.drawn) << c.what;
    }
}

TEST(ChooseApiPort, ADrawnPairStaysInTheWideRangeAndSkipsThePairThatFailed) {
    const auto all_free = [](uint16_t) { return true; };
    // No numbers are scripted here, so the bounds are checked over many rounds instead of one
    // exact port.
    for (int i = 0; i < 200; ++i) {
        const auto p = draw_api_port(all_free, {});
        ASSERT_TRUE(p);
        EXPECT_GE(*p, kDrawnPortFirst);
        EXPECT_LE(*p, kDrawnPortLast);
        // The probe port has to fit under this limit too, so kDrawnPortLast must leave room for
        // the offset.
        EXPECT_LE(*p + kProbePortOffset, 32767);
    }
    // Both draws of 3 hit the port passed as the failed one and are skipped, though it is free;
    // the 4 is taken.
    EXPECT_EQ(draw_api_port(all_free, draws({3, 3, 4}), uint16_t(kDrawnPortFirst + 3)),
              kDrawnPortFirst + 4);
    // With no free pair the search gives up with an empty result and does not go on drawing
    // forever.
    EXPECT_FALSE(draw_api_port([](uint16_t) { return false; }, {}));
}

// Listeners of another program on the four probe ports, as a local user could hold them: the
// real check finds them and a pair of really free ports is drawn.
TEST(ChooseApiPort, HeldProbePortsOnLoopbackLeadToAFreeDrawnPair) {
    std::vector<int> held;
    // These are the probe ports of the fixed pairs 15490 to 15493, so each fixed pair is unusable
    // even if its API port is free.
    for (uint16_t p = 15500; p <= 15503; ++p) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(p);
        // A port some other program holds already is just as taken.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0)
            held.push_back(fd);
        else
            ::close(fd);
    }
    const ApiPortChoice got = choose_api_port();
    EXPECT_TRUE(got.drawn);
    EXPECT_GE(got.port, kDrawnPortFirst);
    // The listeners are still open at this point, so the drawn pair is free alongside them.
    EXPECT_TRUE(local_port_free(got.port) && local_port_free(got.port + kProbePortOffset));
    for (int fd : held) ::close(fd);
}

TEST(LocalPortFree, AListenerMakesThePortBusy) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname reads it back below.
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
    // The listener never accepted a connection, so nothing lingers on the port after the close.
    EXPECT_TRUE(local_port_free(port));
}

}  // namespace
}  // namespace pelbux::session
