// Typed readers for the configuration document with the core's strictness: a missing key or a
// null takes the default (as the core's decoder does), a value of another type is an error
// that names the key.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config.hpp"

namespace pelbux::standin::cj {

using nlohmann::json;

[[noreturn]] inline void fail(const std::string& text) { throw ConfigError{text}; }

// The core's JSON decoder matches keys without regard to letter case (an exact match first)
// and ignores keys it does not know.
inline const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end()) {
        auto lower = [](std::string_view s) {
            std::string out(s);
            for (char& c : out)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            return out;
        };
        const std::string want = lower(key);
        for (it = obj.begin(); it != obj.end(); ++it)
            if (lower(it.key()) == want) break;
    }
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

inline std::optional<std::string> text(const json& obj, const char* key, const std::string& where) {
    const json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(where + ": \"" + key + "\" must be a string");
    return v->get<std::string>();
}

inline std::optional<int64_t> integer(const json& obj, const char* key, const std::string& where) {
    const json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_number_integer()) fail(where + ": \"" + key + "\" must be an integer");
    return v->get<int64_t>();
}

inline std::optional<bool> boolean(const json& obj, const char* key, const std::string& where) {
    const json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) fail(where + ": \"" + key + "\" must be a boolean");
    return v->get<bool>();
}

inline const json* object(const json& obj, const char* key, const std::string& where) {
    const json* v = member(obj, key);
    if (v && !v->is_object()) fail(where + ": \"" + key + "\" must be an object");
    return v;
}

inline const json* array(const json& obj, const char* key, const std::string& where) {
    const json* v = member(obj, key);
    if (v && !v->is_array()) fail(where + ": \"" + key + "\" must be a list");
    return v;
}

// A list of texts; a single text counts as a list of one, as the core's string lists do.
inline std::optional<std::vector<std::string>> text_list(const json& obj, const char* key,
                                                         const std::string& where) {
    const json* v = member(obj, key);
    if (!v) return std::nullopt;
    std::vector<std::string> out;
    if (v->is_string()) {
        out.push_back(v->get<std::string>());
        return out;
    }
    if (!v->is_array()) fail(where + ": \"" + key + "\" must be a list of strings");
    for (const auto& e : *v) {
        if (!e.is_string()) fail(where + ": \"" + key + "\" must be a list of strings");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// A port: an integer 0..65535 or a text holding one.
inline std::optional<uint16_t> port(const json& obj, const char* key, const std::string& where) {
    const json* v = member(obj, key);
    if (!v) return std::nullopt;
    int64_t n = -1;
    if (v->is_number_integer()) {
        n = v->get<int64_t>();
    } else if (v->is_string()) {
        std::string s = v->get<std::string>();
        if (!s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos)
            n = std::stoll(s);
    } else {
        fail(where + ": \"" + key + "\" must be a port");
    }
    if (n < 0 || n > 65535) fail(where + ": invalid port: " + v->dump());
    return static_cast<uint16_t>(n);
}

}  // namespace pelbux::standin::cj
