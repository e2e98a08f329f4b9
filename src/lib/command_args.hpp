// A command's declared arguments, checked against the page's payload in declaration order and
// then handed to its body as typed values.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/vpn/xray_state.hpp"
#include "common/result.hpp"
#include "shell/core/call.hpp"

namespace pelbux {

enum class ArgType {
    Text,
    TextOrNull,
    Boolean,
    BooleanOrNull,
    Port,
    PortOrNull,
    IntegerOrNull,
    U32OrNull,
    TextList
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

class CommandArgs {
  public:
    using Value = std::variant<std::monostate, std::string, bool, uint16_t, int64_t,
                               std::vector<std::string>>;

    // The managed state, for the commands that declare they use it.
    std::shared_ptr<XrayState> state;

    const std::string& text(std::string_view key) const;
    std::optional<std::string> text_or_null(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> boolean_or_null(std::string_view key) const;
    uint16_t port(std::string_view key) const;
    std::optional<uint16_t> port_or_null(std::string_view key) const;
    std::optional<int64_t> integer_or_null(std::string_view key) const;
    const std::vector<std::string>& text_list(std::string_view key) const;

    void add(std::string_view key, Value v) { values_.emplace_back(key, std::move(v)); }

  private:
    // A body asking for a key it did not declare is a programming error: the process ends.
    const Value& get(std::string_view key) const;
    std::vector<std::pair<std::string_view, Value>> values_;
};

// Reads the declared arguments in order; the first missing or mistyped one is the shell's
// argument error text (naming the command and the key).
Result<CommandArgs, std::string> read_command_args(std::string_view command,
                                                   const std::vector<ArgSpec>& specs,
                                                   const shell::json& payload);

}  // namespace pelbux
