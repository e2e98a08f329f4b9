#include "commands/desktop_tun/config/probe_credentials.hpp"

#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace pelbux::config {
namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void store_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The keys come from the operating system's random source only: a key made from the time, the
// process id or a library generator would let anyone on the machine guess the password.
uint64_t random_u64() {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) == 1) return v;
    std::abort();  // no random source at all: no password can be made safely
}

std::string make_password() {
    const uint64_t k0 = random_u64();
    const uint64_t k1 = random_u64();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // The time as a 128-bit number: low 64 bits, then the (sign-extended) high 64 bits XOR pid.
    const uint64_t low = static_cast<uint64_t>(ms);
    const uint64_t high = ms < 0 ? ~uint64_t{0} : 0;
    uint8_t msg[16];
    store_le64(msg, low);
    store_le64(msg + 8, high ^ static_cast<uint64_t>(getpid()));
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx",
                  static_cast<unsigned long long>(siphash13(k0, k1, msg, sizeof msg)));
    return buf;
}

}  // namespace

uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const uint8_t* data,
                 size_t len) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
               k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    const size_t full = len - (len % 8);
    for (size_t i = 0; i < full; i += 8) {
        const uint64_t m = load_le64(data + i);
        s.v3 ^= m;
        for (int r = 0; r < c_rounds; ++r) s.round();
        s.v0 ^= m;
    }
    uint64_t b = static_cast<uint64_t>(len) << 56;
    for (size_t i = 0; i < len % 8; ++i) b |= static_cast<uint64_t>(data[full + i]) << (8 * i);
    s.v3 ^= b;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= b;
    s.v2 ^= 0xFF;
    for (int r = 0; r < d_rounds; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash13(uint64_t k0, uint64_t k1, const uint8_t* data, size_t len) {
    return siphash(1, 3, k0, k1, data, len);
}

const std::string& probe_password() {
    // One-time, thread-safe initialisation; deliberately leaked so that a thread still running at
    // exit never reads a destroyed string.
    static const std::string* password = new std::string(make_password());
    return *password;
}

ProbeCredentials probe_credentials(std::string_view probe_socket) {
    return probe_credentials(probe_socket, probe_password());
}

ProbeCredentials probe_credentials(std::string_view probe_socket, std::string_view password) {
    return {"probe", std::string(password), std::string(probe_socket)};
}

}  // namespace pelbux::config
