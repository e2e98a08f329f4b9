// What every target shares: a failed property ends the run the way a crash does, so the fuzzer
// keeps the input that broke it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pelbux::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace pelbux::fuzz

#define PELBUX_FUZZ_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : ::pelbux::fuzz::fail(#cond, __FILE__, __LINE__))
