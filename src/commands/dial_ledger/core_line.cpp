/*
 * Splits one log line of the core into stamp, request id, component and message, working left to
 * right on a shrinking view and returning early with whatever parts it has so far. The component
 * test then lets the ledger skip lines of other origin. Nothing is copied, so the parts live only
 * as long as the line's buffer.
 */
#include "commands/dial_ledger/core_line.hpp"

namespace pelbux {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// substr clamps to the length of s, so a shorter text compares unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A component name: lower-case words joined by "/" (letters, digits, "_" and "-").
bool is_component(std::string_view s) {
    if (s.empty() || s.front() == '/' || s.back() == '/') return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || digit(c) || c == '/' || c == '_' || c == '-')) return false;
    }
    return true;
}

}  // namespace

bool starts_with_core_stamp(std::string_view line) {
    // "2006/01/02 15:04:05"
    constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd";
    if (line.size() < kForm.size()) return false;
    for (size_t i = 0; i < kForm.size(); ++i) {
        if (kForm[i] == 'd' ? !digit(line[i]) : line[i] != kForm[i]) return false;
    }
    return true;
}

CoreLineParts core_line_parts(std::string_view line) {
    CoreLineParts p;
    std::string_view rest = line;
    if (starts_with_core_stamp(rest)) {
        p.stamped = true;
        // Index 11 is the first digit of the hour, past the blank between date and time.
        size_t sp = rest.find(' ', 11);  // after the date and the time with its fraction
        rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    }
    if (!starts_with(rest, "[")) return p;
    size_t close = rest.find("] ");
    if (close == std::string_view::npos) return p;
    rest = rest.substr(close + 2);
    if (starts_with(rest, "[")) {
        size_t end = rest.find("] ");
        // An end of 2 to 21 means an id of 1 to 20 characters: "[7] " gives 2.
        if (end == std::string_view::npos || end < 2 || end > 21) return p;
        std::string_view id = rest.substr(1, end - 1);
        uint64_t v = 0;
        for (char c : id) {
            if (!digit(c)) return p;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        p.request = v;
        rest = rest.substr(end + 2);
    }
    size_t colon = rest.find(": ");
    // A request id already read is still returned here.
    if (colon == std::string_view::npos || !is_component(rest.substr(0, colon))) return p;
    p.component = rest.substr(0, colon);
    p.message = rest.substr(colon + 2);
    return p;
}

bool is_evidence_component(std::string_view component) {
    // The slash keeps "proxyman/x" from matching; an empty component matches nothing.
    return starts_with(component, "transport/") || starts_with(component, "proxy/") ||
           component == "app/proxyman/outbound";
}

}  // namespace pelbux
