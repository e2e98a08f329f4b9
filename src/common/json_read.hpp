// Typed access to outside JSON documents. A value of another JSON type counts as absent, a port
// keeps its low 16 bits, and nothing here throws: outside input must never end a command.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelbux::json_read {

using nlohmann::json;

inline constexpr int kDefaultMaxDepth = 128;
// Our own Xray configuration, read back for its summary: it copies parts of the connect
// configuration (itself at most kDefaultMaxDepth deep) a few levels further down.
inline constexpr int kWrittenConfigMaxDepth = kDefaultMaxDepth + 8;

// Parses text as one JSON document whose arrays and objects nest at most max_depth deep.
// Invalid UTF-8 inside strings is a parse failure (nlohmann validates it); nothing throws.
std::optional<json> parse(std::string_view text, int max_depth = kDefaultMaxDepth);
// The same, but a key given twice in one object makes the document unreadable (the ordinary
// parse keeps the last one silently): for settings files whose meaning must not hide a key.
std::optional<json> parse_unique_keys(std::string_view text, int max_depth = kDefaultMaxDepth);

// Member lookup; nullptr when obj is not an object or has no such key.
const json* member(const json& obj, std::string_view key);

std::optional<std::string> get_string(const json& obj, std::string_view key);
std::optional<bool> get_bool(const json& obj, std::string_view key);
// JSON integers only (signed or unsigned); floats and numbers out of range are absent.
std::optional<int64_t> get_int(const json& obj, std::string_view key);
std::optional<uint64_t> get_uint(const json& obj, std::string_view key);
// Any JSON number as a double.
std::optional<double> get_number(const json& obj, std::string_view key);
// A JSON integer truncated to its low 16 bits (70000 -> 4464, -1 -> 65535).
std::optional<uint16_t> get_port(const json& obj, std::string_view key);
const json* get_object(const json& obj, std::string_view key);
const json* get_array(const json& obj, std::string_view key);
// The array's string elements in order; elements of other types are skipped.
std::optional<std::vector<std::string>> get_string_list(const json& obj, std::string_view key);

// The same readers for a value itself rather than an object member.
std::optional<std::string> as_string(const json& v);
std::optional<bool> as_bool(const json& v);
std::optional<int64_t> as_int(const json& v);
std::optional<uint16_t> as_port(const json& v);

// Compact text with invalid UTF-8 replaced by U+FFFD instead of throwing.
std::string dump_compact(const json& v);
std::string dump_compact(const nlohmann::ordered_json& v);
// Converts a sorted-key document to an ordered one (keeps the sorted order).
nlohmann::ordered_json to_ordered(const json& v);

}  // namespace pelbux::json_read
