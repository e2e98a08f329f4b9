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

// A declared argument: its key, written once, and the type of value its body receives. The
// table declares a command's arguments with these and the body reads them back with the same
// objects, so a key has one spelling.
template <ArgType T>
struct Arg {
    std::string_view key;
};

struct ArgSpec {
    std::string_view key;
    ArgType type;

    constexpr ArgSpec(std::string_view k, ArgType t) : key(k), type(t) {}
    template <ArgType T>
    constexpr ArgSpec(Arg<T> a) : key(a.key), type(T) {}  // NOLINT(google-explicit-constructor)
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

    // The typed value of a declared argument.
    template <ArgType T>
    decltype(auto) operator[](Arg<T> a) const {
        using enum ArgType;
        if constexpr (T == Text) return text(a.key);
        else if constexpr (T == TextOrNull) return text_or_null(a.key);
        else if constexpr (T == Boolean) return boolean(a.key);
        else if constexpr (T == BooleanOrNull) return boolean_or_null(a.key);
        else if constexpr (T == Port) return port(a.key);
        else if constexpr (T == PortOrNull) return port_or_null(a.key);
        else if constexpr (T == IntegerOrNull || T == U32OrNull) return integer_or_null(a.key);
        else return text_list(a.key);
    }

    void add(std::string_view key, Value v) { values_.emplace_back(key, std::move(v)); }

  private:
    // A body asking for a key it did not declare is a programming error: the process ends.
    const Value& get(std::string_view key) const;
    std::vector<std::pair<std::string_view, Value>> values_;
};

// Reads the declared arguments in order; the first missing or mistyped one is the shell's
// argument error text (naming the command and the key). A payload that is neither an object nor
// null is refused first, whatever the command declares.
Result<CommandArgs, std::string> read_command_args(std::string_view command,
                                                   const std::vector<ArgSpec>& specs,
                                                   const shell::json& payload);

}  // namespace pelbux
