/*
 * Parses JSON text under a nesting limit and reads typed values out of the result, turning every
 * mismatch into an empty optional or a null pointer. The two parsers use a callback that watches
 * the structure while nlohmann builds the document. The get_ readers look a key up through member
 * and check the type of what they find, several by way of the matching as_ function. The last
 * functions turn a document back into text or into its ordered form.
 */
#include "common/json_read.hpp"

#include <limits>
#include <set>
#include <vector>

namespace pelbux::json_read {

// The outermost container is reported at depth 0, so with max_depth 2 the text [[1]] passes and
// [[[1]]] is refused. Returning false from the callback merely drops that element, which would
// leave a document with a part silently missing; too_deep turns this into a failure of the whole
// parse.
std::optional<json> parse(std::string_view text, int max_depth) {
    bool too_deep = false;
    auto depth_guard = [&](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= max_depth) {
            too_deep = true;
            return false;
        }
        return !too_deep;
    };
    try {
        // Without exceptions a syntax error yields a discarded value, hence the check below. The
        // catch is left for other failures, such as running out of memory.
        json result = json::parse(text.begin(), text.end(), depth_guard, /*allow_exceptions=*/false);
        if (too_deep || result.is_discarded()) return std::nullopt;
        return result;
    } catch (...) {
        return std::nullopt;
    }
}

// Keys are compared within their own object only: {"a":1,"b":{"a":2}} is accepted, while
// {"a":1,"a":2} is refused.
std::optional<json> parse_unique_keys(std::string_view text, int max_depth) {
    bool rejected = false;
    // One key set per open object; arrays push nothing, events arrive in document order.
    std::vector<std::set<std::string>> open_objects;
    auto guard = [&](int depth, json::parse_event_t event, json& value) {
        // The parser may go on delivering events after a refusal; they must no longer touch the
        // key sets, which stop matching the nesting at that point.
        if (rejected) return false;
        switch (event) {
            case json::parse_event_t::object_start:
                if (depth >= max_depth) {
                    rejected = true;
                    return false;
                }
                open_objects.emplace_back();
                break;
            case json::parse_event_t::array_start:
                if (depth >= max_depth) {
                    rejected = true;
                    return false;
                }
                break;
            case json::parse_event_t::key:
                // insert reports false in second when the key is already in the innermost open
                // object's set.
                if (open_objects.empty() || !value.is_string() ||
                    !open_objects.back().insert(value.get<std::string>()).second) {
                    rejected = true;
                    return false;
                }
                break;
            case json::parse_event_t::object_end:
                // Brings the enclosing object's set back to the top, so that its later keys are
                // checked against the right one.
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    try {
        json result = json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
        if (rejected || result.is_discarded()) return std::nullopt;
        return result;
    } catch (...) {
        return std::nullopt;
    }
}

// The pointer refers into obj, so it is valid only while that document lives and is not changed.
// The same holds for get_object and get_array.
const json* member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    return &*it;
}

std::optional<std::string> as_string(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get_ref<const std::string&>();
}

std::optional<bool> as_bool(const json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

std::optional<int64_t> as_int(const json& v) {
    // is_number_integer is also true for unsigned values, so this test has to come first.
    // Otherwise 9223372036854775808, one above the int64_t maximum, would turn negative instead of
    // being absent.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

// Out-of-range numbers wrap instead of being absent: 65536 gives 0 and -2 gives 65534. A caller
// that needs a usable port must check for 0 itself.
std::optional<uint16_t> as_port(const json& v) {
    if (v.is_number_unsigned()) return static_cast<uint16_t>(v.get<uint64_t>() & 0xFFFFu);
    if (v.is_number_integer()) return static_cast<uint16_t>(static_cast<uint64_t>(v.get<int64_t>()) & 0xFFFFu);
    return std::nullopt;
}

std::optional<std::string> get_string(const json& obj, std::string_view key) {
    const json* m = member(obj, key);
    return m ? as_string(*m) : std::nullopt;
}

std::optional<bool> get_bool(const json& obj, std::string_view key) {
    const json* m = member(obj, key);
    return m ? as_bool(*m) : std::nullopt;
}

std::optional<int64_t> get_int(const json& obj, std::string_view key) {
    const json* m = member(obj, key);
    return m ? as_int(*m) : std::nullopt;
}

std::optional<uint64_t> get_uint(const json& obj, std::string_view key) {
    const json* m = member(obj, key);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<uint64_t>();
    // The parser stores non-negative integers as unsigned, but a value set from a signed integer
    // in code can be non-negative too, so only real negatives are absent.
    if (m->is_number_integer()) {
        auto i = m->get<int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<uint64_t>(i);
    }
    return std::nullopt;
}

std::optional<double> get_number(const json& obj, std::string_view key) {
    const json* m = member(obj, key);
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

std::optional<uint16_t> get_port(const json& obj, std::string_view key) {
    const json* m = member(obj, key);
    return m ? as_port(*m) : std::nullopt;
}

const json* get_object(const json& obj, std::string_view key) {
    const json* m = member(obj, key);
    return (m && m->is_object()) ? m : nullptr;
}

const json* get_array(const json& obj, std::string_view key) {
    const json* m = member(obj, key);
    return (m && m->is_array()) ? m : nullptr;
}

// Absent means there is no array under key. An array without strings, such as [1, 2], gives an
// empty list instead.
std::optional<std::vector<std::string>> get_string_list(const json& obj, std::string_view key) {
    const json* a = get_array(obj, key);
    if (!a) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *a) {
        if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

std::string dump_compact(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Rebuilds the document recursively, so the call depth follows its nesting; for a document from
// parse that is bounded by max_depth.
nlohmann::ordered_json to_ordered(const json& v) {
    using oj = nlohmann::ordered_json;
    switch (v.type()) {
        case json::value_t::object: {
            oj out = oj::object();
            for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = to_ordered(it.value());
            return out;
        }
        case json::value_t::array: {
            oj out = oj::array();
            for (const auto& e : v) out.push_back(to_ordered(e));
            return out;
        }
        case json::value_t::string: return v.get<std::string>();
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::number_integer: return v.get<int64_t>();
        // Signed and unsigned integers keep their own cases so that values above the int64_t
        // maximum survive unchanged.
        case json::value_t::number_unsigned: return v.get<uint64_t>();
        case json::value_t::number_float: return v.get<double>();
        case json::value_t::null:
        // Kinds that JSON text cannot express, such as binary, become null as well.
        default: return nullptr;
    }
}

}  // namespace pelbux::json_read
