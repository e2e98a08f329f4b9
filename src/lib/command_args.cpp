/*
 * Turns a call's payload into typed values and gives them back by key. read_command_args walks the
 * declared specs, read_one picks the reader for each declared type and stores the result under the
 * matching variant alternative, and the accessors fetch that alternative again. The two halves
 * have to agree: an accessor for another type than the declared one makes std::get throw, and a
 * key that was not declared ends the process.
 */
#include "lib/command_args.hpp"

#include <cstdlib>

#include "shell/core/args.hpp"

namespace pelbux {

const CommandArgs::Value& CommandArgs::get(std::string_view key) const {
    for (const auto& [k, v] : values_) {
        if (k == key) return v;
    }
    std::abort();
}

// The reference points into this object's own storage, so it must not be kept longer than the
// CommandArgs it came from.
const std::string& CommandArgs::text(std::string_view key) const {
    return std::get<std::string>(get(key));
}

std::optional<std::string> CommandArgs::text_or_null(std::string_view key) const {
    const auto& v = get(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<std::string>(v);
}

bool CommandArgs::boolean(std::string_view key) const {
    return std::get<bool>(get(key));
}

std::optional<bool> CommandArgs::boolean_or_null(std::string_view key) const {
    const auto& v = get(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<bool>(v);
}

uint16_t CommandArgs::port(std::string_view key) const {
    return std::get<uint16_t>(get(key));
}

std::optional<uint16_t> CommandArgs::port_or_null(std::string_view key) const {
    const auto& v = get(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<uint16_t>(v);
}

// Serves U32OrNull as well, whose value read_one stores as int64_t.
std::optional<int64_t> CommandArgs::integer_or_null(std::string_view key) const {
    const auto& v = get(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<int64_t>(v);
}

const std::vector<std::string>& CommandArgs::text_list(std::string_view key) const {
    return std::get<std::vector<std::string>>(get(key));
}

namespace {

// Null becomes monostate, which the accessors ending in _or_null test for. Naming T fixes the
// stored alternative to the one the accessor asks for: a port of 443 stays a uint16_t and is not
// widened to int64_t.
template <class T>
CommandArgs::Value wrap(std::optional<T> v) {
    if (!v) return std::monostate{};
    return CommandArgs::Value(std::in_place_type<T>, std::move(*v));
}

Result<CommandArgs::Value, std::string> read_one(const shell::ArgReader& r, const ArgSpec& spec) {
    using V = CommandArgs::Value;
    switch (spec.type) {
        case ArgType::Text: {
            auto v = r.text(spec.key);
            if (!v) return unexpected(std::move(v).error());
            return V(std::in_place_type<std::string>, std::move(v).value());
        }
        case ArgType::TextOrNull: {
            auto v = r.text_or_null(spec.key);
            if (!v) return unexpected(std::move(v).error());
            return wrap(std::move(v).value());
        }
        case ArgType::Boolean: {
            auto v = r.boolean(spec.key);
            if (!v) return unexpected(std::move(v).error());
            return V(std::in_place_type<bool>, *v);
        }
        case ArgType::BooleanOrNull: {
            auto v = r.boolean_or_null(spec.key);
            if (!v) return unexpected(std::move(v).error());
            return wrap(*v);
        }
        case ArgType::Port: {
            auto v = r.port(spec.key);
            if (!v) return unexpected(std::move(v).error());
            return V(std::in_place_type<uint16_t>, *v);
        }
        case ArgType::PortOrNull: {
            auto v = r.port_or_null(spec.key);
            if (!v) return unexpected(std::move(v).error());
            return wrap(*v);
        }
        case ArgType::IntegerOrNull: {
            auto v = r.integer_or_null(spec.key);
            if (!v) return unexpected(std::move(v).error());
            return wrap(*v);
        }
        case ArgType::U32OrNull: {
            auto v = r.u32_or_null(spec.key);
            if (!v) return unexpected(std::move(v).error());
            // There are two layers here: the outer result says whether the read worked, the inner
            // optional whether a number was given. Value has no 32-bit alternative, so the number
            // is widened to int64_t, which holds even 4294967295 without loss.
            if (!*v) return V(std::monostate{});
            return V(std::in_place_type<int64_t>, int64_t{**v});
        }
        case ArgType::TextList: {
            auto v = r.text_list(spec.key);
            if (!v) return unexpected(std::move(v).error());
            return V(std::in_place_type<std::vector<std::string>>, std::move(v).value());
        }
    }
    // Reached only by a type outside the enumerators, since each case above returns.
    std::abort();
}

}  // namespace

Result<CommandArgs, std::string> read_command_args(std::string_view command,
                                                   const std::vector<ArgSpec>& specs,
                                                   const shell::json& payload) {
    // Arguments are one object, or none at all: anything else is a malformed call, refused before
    // the body runs also for a command that declares no argument (a disconnect must not act on
    // a payload of 5).
    if (!payload.is_object() && !payload.is_null()) {
        return unexpected("invalid args for command `" + std::string(command) +
                          "`: expected an object or null");
    }
    shell::ArgReader reader(command, payload);
    CommandArgs out;
    for (const auto& spec : specs) {
        auto v = read_one(reader, spec);
        if (!v) return unexpected(std::move(v).error());
        // The key is stored as a view, so the text behind a spec's key must outlive the returned
        // object. `state` is not touched here and stays null in the result.
        out.add(spec.key, std::move(v).value());
    }
    return out;
}

}  // namespace pelbux
