#pragma once
// Text helpers the probe tests share: raw bytes from a list of values, and a gate result as one
// line that an expectation can compare.

#include <openssl/evp.h>

#include <initializer_list>
#include <utility>
#include <string>
#include <variant>

#include "commands/desktop_tun/ladder/probes.hpp"

namespace pelbux::ladder::probe_text {

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// The user and the password of the Basic proxy credentials in a request head; empty without.
inline std::pair<std::string, std::string> basic_login(const std::string& head) {
    const std::string key = "Proxy-Authorization: Basic ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return {};
    const size_t end = head.find("\r\n", at);
    const std::string b64 = head.substr(at + key.size(), end - at - key.size());
    std::string plain(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(plain.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n < 0) return {};
    plain.resize(static_cast<size_t>(n));
    while (!plain.empty() && plain.back() == '\0') plain.pop_back();  // the padding's zero bytes
    const size_t colon = plain.find(':');
    if (colon == std::string::npos) return {};
    return {plain.substr(0, colon), plain.substr(colon + 1)};
}
inline std::string basic_user(const std::string& head) { return basic_login(head).first; }
inline std::string basic_password(const std::string& head) { return basic_login(head).second; }

inline std::string describe(const GateResult& r) {
    if (const auto* p = std::get_if<GatePassed>(&r)) return "Passed " + std::to_string(p->bytes);
    if (const auto* f = std::get_if<GateFailed>(&r))
        return std::string("Failed ") + probe_failure_name(f->kind) + " " + f->text;
    return "GateDown " + std::get<GateDown>(r).text;
}

}  // namespace pelbux::ladder::probe_text
