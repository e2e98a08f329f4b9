// The account of the core's local probe inbound. The password is made once per process and
// shared by every session of it; a new process gets a new one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelbux::config {

struct ProbeCredentials {
    std::string user;      // "probe"
    std::string password;  // 16 lowercase hexadecimal digits
    std::string socket;    // the probe inbound's Unix socket
};

// The process's probe password, made on the first call (thread-safe).
const std::string& probe_password();

ProbeCredentials probe_credentials(std::string_view probe_socket);
// The same with a given password (tests, and callers that keep their own).
ProbeCredentials probe_credentials(std::string_view probe_socket, std::string_view password);

// SipHash-c-d of data under the 128-bit key (k0, k1); the password uses SipHash-1-3.
uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const uint8_t* data,
                 size_t len);
uint64_t siphash13(uint64_t k0, uint64_t k1, const uint8_t* data, size_t len);

}  // namespace pelbux::config
