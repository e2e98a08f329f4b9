// The latency probe's TLS ClientHello, built by hand: the probe only times the server's answer,
// so no TLS library, no key and no certificate take part. It offers TLS 1.3 and 1.2 with the
// usual browser extensions so that servers answer it like any client; the random, the session
// id and the key share are filler from a small xorshift generator.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pelbux::ping {

inline constexpr size_t kMaxSniBytes = 253;
inline constexpr size_t kHelloRandomBytes = 96;
inline constexpr uint16_t kMaxRecordLength = 16640;

// xorshift64; the state is never 0.
class XorShift64 {
public:
    explicit XorShift64(uint64_t seed) : state_(seed | 1) {}
    // A seed from the process's random source XOR the wall clock in nanoseconds.
    static XorShift64 seeded();
    uint64_t step();
    uint64_t state() const { return state_; }

private:
    uint64_t state_;
};

// Twelve steps, each state appended big-endian.
std::array<uint8_t, kHelloRandomBytes> hello_filler(XorShift64& gen);

// Appends type, body length and body of one extension.
void write_tls_extension(std::vector<uint8_t>& out, uint16_t type, const std::vector<uint8_t>& body);

// The record for sni (1..253 bytes; the caller checks), with its 96 filler bytes.
std::vector<uint8_t> build_client_hello(std::string_view sni,
                                        const std::array<uint8_t, kHelloRandomBytes>& filler);
std::vector<uint8_t> build_client_hello(std::string_view sni);

// The SNI the probe sends: sni trimmed of white space, when that is 1..253 bytes long.
std::optional<std::string_view> probe_sni(std::optional<std::string_view> sni);

// The answer's record header: the body length when it is a handshake record (type 22) of
// 1..16640 bytes, else nothing.
std::optional<uint16_t> handshake_record_length(const std::array<uint8_t, 5>& header);
// A record body is a ServerHello (a HelloRetryRequest is one too) when its handshake type is 2.
bool is_server_hello(const std::vector<uint8_t>& body);

}  // namespace pelbux::ping
