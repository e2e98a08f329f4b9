#pragma once
// Text helpers the probe tests share: raw bytes from a list of values, and a gate result as one
// line that an expectation can compare.

#include <initializer_list>
#include <string>
#include <variant>

#include "commands/desktop_tun/ladder/probes.hpp"

namespace pelbux::ladder::probe_text {

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

inline std::string describe(const GateResult& r) {
    if (const auto* p = std::get_if<GatePassed>(&r)) return "Passed " + std::to_string(p->bytes);
    if (const auto* f = std::get_if<GateFailed>(&r))
        return std::string("Failed ") + probe_failure_name(f->kind) + " " + f->text;
    return "GateDown " + std::get<GateDown>(r).text;
}

}  // namespace pelbux::ladder::probe_text
