// The latency probe's reading of the server's answer: a record header, then the record body.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "commands/ping/client_hello.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelbux::ping;
    if (size < 5) return 0;
    std::array<uint8_t, 5> header{};
    std::memcpy(header.data(), data, 5);
    auto length = handshake_record_length(header);
    if (!length) return 0;
    PELBUX_FUZZ_CHECK(header[0] == 22);
    PELBUX_FUZZ_CHECK(*length >= 1 && *length <= kMaxRecordLength);
    if (size - 5 < *length) return 0;
    const std::vector<uint8_t> body(data + 5, data + 5 + *length);
    PELBUX_FUZZ_CHECK(is_server_hello(body) == (body[0] == 2));
    return 0;
}
