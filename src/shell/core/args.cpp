/*
 * Reads a command's arguments out of its JSON payload without conversions: a value has the type
 * asked for, or the result is an error text naming the key and the command. Each reader goes
 * through find() first; the required ones answer an absent key with missing(), while the _or_null
 * ones turn absent or null into an empty optional. A value of the wrong kind ends in mistyped(),
 * and the numeric readers check the range before they narrow.
 */
#include "shell/core/args.hpp"

#include <limits>

namespace pelbux::shell {

// The texts avoid the words the page takes as "feature missing" (not found, not allowed,
// unknown command, unimplemented, no such command, is not defined): a bad argument is a bug in
// the call, not an absent feature.
std::string ArgReader::missing(std::string_view key) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ +
           "`: command " + command_ + " missing required key " + std::string(key);
}

std::string ArgReader::mistyped(std::string_view key, std::string_view expected) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: expected " +
           std::string(expected);
}

// Anything but an object is stored as null, so find() then sees no keys: required arguments come
// out missing and optional ones empty. The payload is copied, so the reader does not depend on the
// caller's.
ArgReader::ArgReader(std::string_view command, const json& payload)
    : command_(command), payload_(payload.is_object() ? payload : json()) {}

// The key `state` is treated as absent even when the payload has it. The pointer leads into
// payload_ and holds only as long as the reader.
const json* ArgReader::find(std::string_view key) const {
    if (!payload_.is_object() || key == "state") return nullptr;
    auto it = payload_.find(key);
    return it == payload_.end() ? nullptr : &*it;
}

Result<std::string, std::string> ArgReader::text(std::string_view key) const {
    const json* v = find(key);
    if (!v) return unexpected(missing(key));
    if (!v->is_string()) return unexpected(mistyped(key, "a string"));
    return v->get<std::string>();
}

Result<std::optional<std::string>, std::string> ArgReader::text_or_null(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return unexpected(mistyped(key, "a string or null"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool, std::string> ArgReader::boolean(std::string_view key) const {
    const json* v = find(key);
    // A null is not absent here: the key is found and then fails the type check, unlike in
    // boolean_or_null().
    if (!v) return unexpected(missing(key));
    if (!v->is_boolean()) return unexpected(mistyped(key, "a boolean"));
    return v->get<bool>();
}

Result<std::optional<bool>, std::string> ArgReader::boolean_or_null(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean()) return unexpected(mistyped(key, "a boolean or null"));
    return std::optional<bool>(v->get<bool>());
}

namespace {
// Takes a port number without coercion: 443 passes, 65536 and -1 do not, nor do 443.0 or the text
// "443". Zero is accepted.
std::optional<uint16_t> strict_port(const json& v) {
    // Unsigned is asked first because is_number_integer() is true for unsigned values as well; the
    // second branch is left with signed ones.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u <= 65535) return static_cast<uint16_t>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if (i >= 0 && i <= 65535) return static_cast<uint16_t>(i);
    }
    return std::nullopt;
}
}  // namespace

Result<uint16_t, std::string> ArgReader::port(std::string_view key) const {
    const json* v = find(key);
    if (!v) return unexpected(missing(key));
    auto p = strict_port(*v);
    if (!p) return unexpected(mistyped(key, "an integer from 0 to 65535"));
    return *p;
}

Result<std::optional<uint16_t>, std::string> ArgReader::port_or_null(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<uint16_t>();
    auto p = strict_port(*v);
    if (!p) return unexpected(mistyped(key, "an integer from 0 to 65535 or null"));
    return std::optional<uint16_t>(*p);
}

Result<std::optional<int64_t>, std::string> ArgReader::integer_or_null(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        // Checked before the cast: 9223372036854775808 is one past the largest int64_t and would
        // come out negative.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return unexpected(mistyped(key, "a 64-bit integer or null"));
        }
        return std::optional<int64_t>(static_cast<int64_t>(u));
    }
    if (v->is_number_integer()) return std::optional<int64_t>(v->get<int64_t>());
    return unexpected(mistyped(key, "an integer or null"));
}

Result<std::optional<uint32_t>, std::string> ArgReader::u32_or_null(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<uint32_t>();
    if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
        return std::optional<uint32_t>(static_cast<uint32_t>(v->get<uint64_t>()));
    // Takes non-negative values stored as signed. An unsigned 4294967296 fails the test above, is
    // kept out here and so reaches the error.
    if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= 0 &&
        v->get<int64_t>() <= std::numeric_limits<uint32_t>::max())
        return std::optional<uint32_t>(static_cast<uint32_t>(v->get<int64_t>()));
    return unexpected(mistyped(key, "an integer from 0 to 4294967295 or null"));
}

Result<std::vector<std::string>, std::string> ArgReader::text_list(std::string_view key) const {
    const json* v = find(key);
    if (!v) return unexpected(missing(key));
    if (!v->is_array()) return unexpected(mistyped(key, "an array of strings"));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        // One element of another type refuses the whole list; an empty array gives an empty list.
        if (!e.is_string()) return unexpected(mistyped(key, "an array of strings"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace pelbux::shell
