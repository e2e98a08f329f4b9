// The phone's SOCKS5 client: TCP to the phone, the greeting and, with a login, the
// username/password exchange; the handshake timing the connect and the probes use; and the full
// test of the phone-mode screen, which asks the phone for a connection to a public address and
// waits for a few bytes over it. Everything here blocks: run it on the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "commands/desktop_tun/config/phone_target.hpp"
#include "common/result.hpp"
#include "common/socket_io.hpp"

namespace pelbux::phone {

// The failure of the phone's SOCKS5 client: one Russian text that names the step.
struct PhoneProxyError {
    std::string text;
};
inline std::ostream& operator<<(std::ostream& os, const PhoneProxyError& e) {
    return os << e.text;
}

// Time limits of the exchange. Tests shorten them; everything else uses the defaults.
struct Socks5Limits {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds io{4000};    // each send and each exact read
    std::chrono::milliseconds test{8000};  // the whole test, measured from before the connect
};

// A connected socket that has passed the greeting and, when needed, the login. The socket is
// blocking with 4 s send and receive limits set.
Result<sockio::FdGuard, PhoneProxyError> socks5_connect_phone(const ValidatedPhoneProxy& phone,
                                                              const Socks5Limits& limits = {});

// The greeting and the login over a socket that is already connected to the phone.
Result<void, PhoneProxyError> socks5_greet(int fd, const ValidatedPhoneProxy& phone,
                                           const Socks5Limits& limits = {});
// The test's exchange after the greeting: the CONNECT, its reply, the request and the wait for
// 64 bytes before the deadline.
Result<void, std::string> phone_test_exchange(int fd, sockio::Deadline deadline,
                                              const Socks5Limits& limits = {});

// Whole milliseconds of socks5_connect_phone plus the shutdown of the socket.
Result<uint64_t, PhoneProxyError> time_phone_handshake(const ValidatedPhoneProxy& phone,
                                                       const Socks5Limits& limits = {});

// The test of the phone-mode screen against 1.1.1.1:80: whole milliseconds of the whole test,
// or the message text.
Result<uint64_t, std::string> run_phone_test(const ValidatedPhoneProxy& phone,
                                             const Socks5Limits& limits = {});

}  // namespace pelbux::phone
