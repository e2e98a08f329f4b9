#include "commands/dial_ledger/dial_ledger.hpp"

#include <chrono>

namespace pelbux {

std::optional<std::string_view> dial_target_after(std::string_view text, std::string_view marker) {
    size_t at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + marker.size());
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, colon);
    if (host.empty() || host.find(' ') != std::string_view::npos) return std::nullopt;
    return host;
}

void ledger_record_line(LockedDialLedger& l, const DialEntry& entry, std::string_view line,
                        uint64_t (*now_ms)()) {
    std::lock_guard lk(l.mu);
    uint64_t now = now_ms();
    if (entry.empty()) return;
    DialLedger& d = l.ledger;
    // A TCP hop and an XHTTP hop announce their dials in lines of their own.
    for (std::string_view start : {"dialing TCP to tcp:", "XHTTP is dialing to tcp:"}) {
        if (auto host = dial_target_after(line, start)) {
            if (entry.named_by(*host)) {
                d.pending.push_back(now);
                d.dials += 1;
            }
            return;
        }
    }
    constexpr std::string_view kTunneling = "tunneling request to ";
    if (size_t at = line.find(kTunneling); at != std::string_view::npos) {
        if (auto via = dial_target_after(line.substr(at), " via ")) {
            if (entry.named_by(*via) && !d.pending.empty()) d.pending.pop_front();
            return;
        }
    }
    if (auto host = dial_target_after(line, "dial tcp ")) {
        if (entry.named_by(*host) && !d.pending.empty()) {
            d.pending.pop_front();
            d.failures += 1;
        }
    }
}

void ledger_reset(LockedDialLedger& l) {
    std::lock_guard lk(l.mu);
    l.ledger = DialLedger{};
}

DrainResult drain_dial_ledger(LockedDialLedger& l, uint64_t now_ms) {
    std::lock_guard lk(l.mu);
    DialLedger& d = l.ledger;
    while (!d.pending.empty()) {
        uint64_t at = d.pending.front();
        uint64_t age = now_ms > at ? now_ms - at : 0;
        if (age < kDialStallMs) break;
        d.pending.pop_front();
        d.failures += 1;
    }
    DrainResult r{d.dials, d.failures};
    d.dials = 0;
    d.failures = 0;
    return r;
}

uint64_t unix_ms_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace pelbux
