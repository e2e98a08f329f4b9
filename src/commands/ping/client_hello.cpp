/*
 * Assembles a TLS ClientHello from the inside out, because each length field needs the finished
 * size of what it encloses: extensions, then the handshake body, then the record header. The 96
 * filler bytes are cut in three: 0..31 are the random, 32..63 the session id, 64..95 the key
 * share. The overload that takes filler adds no randomness of its own, so equal input gives equal
 * bytes; the other one seeds a generator and draws new filler per call. The remaining functions
 * check the name before the build and the server's answer after it.
 */
#include "commands/ping/client_hello.hpp"

#include <sys/random.h>

#include <chrono>
#include <random>

#include "common/text.hpp"

namespace pelbux::ping {
namespace {

// Keeps the low 16 bits, high byte first: 0x0124 becomes 01 24. A size above 65535 would lose its
// upper bits, so callers must stay below that.
void put_u16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_u24(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    put_u16(out, v & 0xFFFF);
}

void append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
    out.insert(out.end(), bytes);
}

// A failed or short getrandom falls through to std::random_device, where two 32-bit draws fill the
// upper and lower halves.
uint64_t random_u64() {
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
}

std::vector<uint8_t> extensions(std::string_view sni, const uint8_t* key_share) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> server_name;
    // The list length covers the type byte and the two-byte name length as well. An 11-byte name
    // gives 14, and the extension body is 16 bytes.
    put_u16(server_name, sni.size() + 3);
    server_name.push_back(0);  // host name
    put_u16(server_name, sni.size());
    server_name.insert(server_name.end(), sni.begin(), sni.end());
    write_tls_extension(out, 0, server_name);
    write_tls_extension(out, 11, {0x01, 0x00});
    write_tls_extension(out, 10, {0x00, 0x06, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x18});
    write_tls_extension(out, 35, {});
    write_tls_extension(out, 16, {0x00, 0x0c, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1',
                                  '.', '1'});
    write_tls_extension(out, 22, {});
    write_tls_extension(out, 23, {});
    write_tls_extension(out, 13, {0x00, 0x10, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x03,
                                  0x08, 0x05, 0x05, 0x01, 0x08, 0x06, 0x06, 0x01});
    write_tls_extension(out, 43, {0x04, 0x03, 0x04, 0x03, 0x03});
    write_tls_extension(out, 45, {0x01, 0x01});
    // 0x24 is 36: two bytes of group (0x001d, x25519), two of key length and 32 of key. key_share
    // must point to 32 readable bytes.
    std::vector<uint8_t> share = {0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
    share.insert(share.end(), key_share, key_share + 32);
    write_tls_extension(out, 51, share);
    write_tls_extension(out, 65281, {0x00});
    return out;
}

}  // namespace

XorShift64 XorShift64::seeded() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before 1970 contributes 0. The constructor then sets the lowest bit, which keeps
    // the state off zero.
    return XorShift64(random_u64() ^ (ns > 0 ? static_cast<uint64_t>(ns) : 0));
}

// Zero would map to zero for good, but a nonzero state cannot reach it, since each shift-and-xor
// is reversible. The result is the new state itself.
uint64_t XorShift64::step() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
}

std::array<uint8_t, kHelloRandomBytes> hello_filler(XorShift64& gen) {
    std::array<uint8_t, kHelloRandomBytes> out{};
    for (size_t i = 0; i < kHelloRandomBytes / 8; ++i) {
        const uint64_t v = gen.step();
        // Byte 0 takes the shift by 56 and byte 7 the shift by 0, so the order does not depend on
        // the machine.
        for (size_t b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<uint8_t>(v >> (56 - 8 * b));
    }
    return out;
}

void write_tls_extension(std::vector<uint8_t>& out, uint16_t type,
                         const std::vector<uint8_t>& body) {
    put_u16(out, type);
    put_u16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

std::vector<uint8_t> build_client_hello(std::string_view sni,
                                        const std::array<uint8_t, kHelloRandomBytes>& filler) {
    std::vector<uint8_t> body;
    // The version field stays at TLS 1.2, as TLS 1.3 requires; 1.3 itself is offered in extension
    // 43.
    append(body, {0x03, 0x03});
    body.insert(body.end(), filler.begin(), filler.begin() + 32);
    body.push_back(32);
    body.insert(body.end(), filler.begin() + 32, filler.begin() + 64);
    // 0x0014 is 20 bytes, ten suites of two bytes each. Adding or removing a suite means changing
    // this length too.
    append(body, {0x00, 0x14, 0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 0xc0, 0x2b, 0xc0, 0x2f, 0xc0,
                  0x2c, 0xc0, 0x30, 0xcc, 0xa9, 0xcc, 0xa8, 0x00, 0x9c});
    append(body, {0x01, 0x00});
    const std::vector<uint8_t> ext = extensions(sni, filler.data() + 64);
    put_u16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());

    std::vector<uint8_t> record = {0x16, 0x03, 0x01};
    // The extra 4 are the handshake header: one type byte and three length bytes. A 200-byte body
    // gives a record length of 204 and 209 bytes in total.
    put_u16(record, body.size() + 4);
    record.push_back(0x01);  // ClientHello
    put_u24(record, body.size());
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

std::vector<uint8_t> build_client_hello(std::string_view sni) {
    XorShift64 gen = XorShift64::seeded();
    return build_client_hello(sni, hello_filler(gen));
}

// The limit applies after trimming. The result is a view, so the caller's text must outlive it.
std::optional<std::string_view> probe_sni(std::optional<std::string_view> sni) {
    if (!sni) return std::nullopt;
    std::string_view trimmed = text::trim(*sni);
    if (trimmed.empty() || trimmed.size() > kMaxSniBytes) return std::nullopt;
    return trimmed;
}

// The version in bytes 1 and 2 is ignored: {22, 3, 3, 0, 122} gives 122. The upper bound also caps
// the buffer that the probe allocates from this length.
std::optional<uint16_t> handshake_record_length(const std::array<uint8_t, 5>& header) {
    if (header[0] != 22) return std::nullopt;
    const uint16_t length = static_cast<uint16_t>((header[3] << 8) | header[4]);
    if (length < 1 || length > kMaxRecordLength) return std::nullopt;
    return length;
}

bool is_server_hello(const std::vector<uint8_t>& body) {
    return !body.empty() && body[0] == 2;
}

}  // namespace pelbux::ping
