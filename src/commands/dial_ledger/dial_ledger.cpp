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

namespace {

bool has(std::string_view line, std::string_view phrase) {
    return line.find(phrase) != std::string_view::npos;
}

RequestDial* request_dial(DialLedger& d, uint64_t id) {
    for (auto it = d.requests.rbegin(); it != d.requests.rend(); ++it)
        if (it->request == id) return &*it;
    return nullptr;
}

// The XHTTP transport's failed connection, in the core's own form (splithttp/client.go):
//   errors.LogInfoInner(ctx, err, "failed to "+method+" "+url)
// POST for stream-one's upload, GET for the download half of packet-up and stream-up.
bool xhttp_connection_failed(std::string_view line) {
    return has(line, "failed to POST ") || has(line, "failed to GET ");
}

}  // namespace

void ledger_record_line(LockedDialLedger& l, const DialEntry& entry, std::string_view line,
                        uint64_t (*now_ms)()) {
    std::lock_guard lk(l.mu);
    uint64_t now = now_ms();
    if (entry.empty()) return;
    DialLedger& d = l.ledger;
    const std::optional<uint64_t> id = core_request_id(line);
    // A TCP hop and an XHTTP hop announce their dials in lines of their own.
    for (std::string_view start : {"dialing TCP to tcp:", "XHTTP is dialing to tcp:"}) {
        if (auto host = dial_target_after(line, start)) {
            if (entry.named_by(*host)) {
                d.pending.push_back(now);
                d.dials += 1;
                if (id) {
                    d.requests.push_back(RequestDial{*id, now, false});
                    if (d.requests.size() > kKeptRequestDials) d.requests.pop_front();
                }
            }
            return;
        }
    }
    if (id && xhttp_connection_failed(line)) {
        // The request's own dial fails; one that already left the queue (a stall at the drain)
        // is not counted twice.
        if (RequestDial* r = request_dial(d, *id); r && !r->failed) {
            r->failed = true;
            for (auto it = d.pending.begin(); it != d.pending.end(); ++it) {
                if (*it == r->at_ms) {
                    d.pending.erase(it);
                    d.failures += 1;
                    break;
                }
            }
        }
        return;
    }
    constexpr std::string_view kTunneling = "tunneling request to ";
    if (size_t at = line.find(kTunneling); at != std::string_view::npos) {
        if (auto via = dial_target_after(line.substr(at), " via ")) {
            if (!entry.named_by(*via)) return;
            // After a failed XHTTP connection the core still prints the request line: an
            // attempt, but no dial of it got through.
            if (const RequestDial* r = id ? request_dial(d, *id) : nullptr; r && r->failed) return;
            if (!d.pending.empty()) d.pending.pop_front();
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

std::optional<uint64_t> core_request_id(std::string_view line) {
    size_t at = 0;
    while ((at = line.find('[', at)) != std::string_view::npos) {
        ++at;
        size_t end = line.find(']', at);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view inside = line.substr(at, end - at);
        if (!inside.empty() && inside.size() <= 19 &&
            inside.find_first_not_of("0123456789") == std::string_view::npos) {
            uint64_t v = 0;
            for (char ch : inside) v = v * 10 + static_cast<uint64_t>(ch - '0');
            return v;
        }
    }
    return std::nullopt;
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
