// A checked phone-mode target: the phone's SOCKS5 proxy in the local network.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace pelbux {

struct ValidatedPhoneProxy {
    std::string username;          // trimmed; empty for no login
    std::string password;          // as stored; empty for no login
    std::array<uint8_t, 4> ipv4{}; // a private local-network address
    uint16_t port = 0;             // never 0

    bool has_login() const { return !username.empty() || !password.empty(); }
};

}  // namespace pelbux
