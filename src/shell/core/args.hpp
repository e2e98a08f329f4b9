// Reading a command's declared arguments from the page's payload. A missing or mistyped
// argument yields the shell's argument error, which names the command and the key. The key
// `state` is reserved for the managed state and is never read from the payload.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/core/call.hpp"

namespace pelbux::shell {

class ArgReader {
public:
    // A payload that is not an object makes every key absent.
    ArgReader(std::string_view command, const json& payload);

    Result<std::string, std::string> text(std::string_view key) const;
    Result<std::optional<std::string>, std::string> text_or_null(std::string_view key) const;
    Result<bool, std::string> boolean(std::string_view key) const;
    Result<std::optional<bool>, std::string> boolean_or_null(std::string_view key) const;
    Result<uint16_t, std::string> port(std::string_view key) const;
    Result<std::optional<uint16_t>, std::string> port_or_null(std::string_view key) const;
    Result<std::optional<int64_t>, std::string> integer_or_null(std::string_view key) const;
    // A JSON integer from 0 to 4294967295 (a number with a fraction or exponent is not one).
    Result<std::optional<uint32_t>, std::string> u32_or_null(std::string_view key) const;
    Result<std::vector<std::string>, std::string> text_list(std::string_view key) const;

    // The argument error text for key (exposed for tests and for callers with custom types).
    std::string missing(std::string_view key) const;
    std::string mistyped(std::string_view key, std::string_view expected) const;

private:
    const json* find(std::string_view key) const;
    std::string command_;
    json payload_;  // a copy: readers may outlive the call's own payload
};

}  // namespace pelbux::shell
