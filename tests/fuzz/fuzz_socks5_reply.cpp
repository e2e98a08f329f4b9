// The phone proxy's replies as the SOCKS5 client reads them: the input is everything the
// "phone" sends, over a socket pair, to the greeting (with a login, so the login reply is read
// too) and then to the test's CONNECT and data phase. Every outcome must be a value with a
// well-formed message.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "commands/phone_proxy/socks5_phone.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelbux;
    if (size > 4096) return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    sockio::FdGuard client(pair[0]), phone_end(pair[1]);
    if (size > 0 && ::send(phone_end.get(), data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
        return 0;
    ::shutdown(phone_end.get(), SHUT_WR);

    const phone::Socks5Limits limits{std::chrono::milliseconds(50), std::chrono::milliseconds(50),
                                     std::chrono::milliseconds(50)};
    ValidatedPhoneProxy target;
    target.ipv4 = {192, 168, 43, 1};
    target.port = 1080;
    target.username = "user";
    target.password = "pass";
    auto greeted = phone::socks5_greet(client.get(), target, limits);
    if (!greeted) {
        PELBUX_FUZZ_CHECK(!greeted.error().text.empty());
        PELBUX_FUZZ_CHECK(text::is_valid_utf8(greeted.error().text));
        return 0;
    }
    auto done = phone::phone_test_exchange(client.get(),
                                           std::chrono::steady_clock::now() + limits.test, limits);
    if (!done) {
        PELBUX_FUZZ_CHECK(!done.error().empty());
        PELBUX_FUZZ_CHECK(text::is_valid_utf8(done.error()));
    }
    return 0;
}
