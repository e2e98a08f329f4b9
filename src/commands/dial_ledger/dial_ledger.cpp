#include "commands/dial_ledger/dial_ledger.hpp"

#include <algorithm>
#include <chrono>

#include "commands/dial_ledger/core_line.hpp"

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

constexpr size_t kKeptDialTimes = 4096;
constexpr uint64_t kDialTimesWindowMs = 60000;

// The request of the lines without an id; the core's ids are above 0.
constexpr uint64_t kNoRequest = 0;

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
    return line.substr(0, 15) == "failed to POST " || line.substr(0, 14) == "failed to GET ";
}

}  // namespace

bool is_dial_outcome_line(std::string_view line) {
    // proxy/vless/outbound/outbound.go: errors.New("failed to find an available destination")
    //                                       .Base(err) with err from common/retry:
    //   errors.New(accumulatedError).Base(ErrRetryFailed) -> "... > common/retry: all retry
    //   attempts failed"
    return has(line, "failed to find an available destination") ||
           has(line, "all retry attempts failed");
}

DialOutcome dial_outcome_of(std::string_view line) {
    if (has(line, "connection refused")) return DialOutcome::Refused;
    // Words of a connection that reached the host: its reset, its TLS or REALITY handshake's
    // verdict, its end of stream.
    for (std::string_view answered : {"connection reset by peer", "forcibly closed", "x509:",
                                      "tls:", "REALITY", "EOF", "broken pipe"}) {
        if (has(line, answered)) return DialOutcome::Answered;
    }
    // No answer at all: the connect or the handshake timed out, or the try was given up or
    // had no route before anything came back.
    for (std::string_view silent : {"i/o timeout", "connection timed out", "deadline exceeded",
                                    "operation was canceled", "context canceled",
                                    "no route to host", "network is unreachable"}) {
        if (has(line, silent)) return DialOutcome::TimedOut;
    }
    return DialOutcome::Answered;
}

namespace {

void take_pending(DialLedger& d, uint64_t at_ms) {
    for (auto it = d.pending.begin(); it != d.pending.end(); ++it) {
        if (*it == at_ms) {
            d.pending.erase(it);
            return;
        }
    }
}

// Marks the request whose dial was queued at at_ms as settled, so that its later outcome line
// counts nothing more: each queued dial is resolved once, however its end was read.
void settle_owner(DialLedger& d, uint64_t at_ms) {
    for (RequestDial& r : d.requests) {
        if (!r.resolved && r.at_ms == at_ms) {
            r.resolved = true;
            return;
        }
    }
}

// A line that names no request of the ledger takes the oldest pending dial, whoever it was for.
void take_oldest(DialLedger& d) {
    const uint64_t at = d.pending.front();
    d.pending.pop_front();
    settle_owner(d, at);
}

// Resolves a request's own dial: off the queue, counted by its outcome.
void resolve_request(DialLedger& d, RequestDial& r, std::optional<DialOutcome> failed_as) {
    if (r.resolved) return;
    r.resolved = true;
    take_pending(d, r.at_ms);
    if (!failed_as) return;
    if (*failed_as == DialOutcome::Refused) d.refusals += 1;
    if (*failed_as == DialOutcome::TimedOut) d.failures += 1;
}

}  // namespace

void ledger_record_line(LockedDialLedger& l, const DialEntry& entry, std::string_view line,
                        uint64_t (*now_ms)()) {
    std::lock_guard lk(l.mu);
    uint64_t now = now_ms();
    if (entry.empty()) return;
    // Only the transports', the proxies' and the outbound handler's own words; a message is
    // read from its start, so what a request names inside it (a host, a queried name) is not
    // taken for the core's.
    const CoreLineParts parts = core_line_parts(line);
    if (!is_evidence_component(parts.component)) return;
    const std::string_view msg = parts.message;
    DialLedger& d = l.ledger;
    const std::optional<uint64_t> id = parts.request;
    // The core's own connections (its DNS queries) carry no id: their lines are taken as one
    // request at a time, from its first dial line to the outcome line that ends its tries.
    RequestDial* known = request_dial(d, id.value_or(kNoRequest));
    if (!id && known && known->resolved) known = nullptr;
    // A TCP hop and an XHTTP hop announce their dials in lines of their own.
    for (std::string_view start : {"dialing TCP to tcp:", "XHTTP is dialing to tcp:"}) {
        if (msg.substr(0, start.size()) != start) continue;
        if (auto host = dial_target_after(msg, start)) {
            // A further dial line of a known request is the outbound's retry of the same dial.
            if (entry.named_by(*host) && !known) {
                d.pending.push_back(now);
                d.dials += 1;
                d.dial_times.push_back(now);
                if (d.dial_times.size() > kKeptDialTimes) d.dial_times.pop_front();
                d.requests.push_back(RequestDial{id.value_or(kNoRequest), now, false, false});
                if (d.requests.size() > kKeptRequestDials) d.requests.pop_front();
            }
            return;
        }
    }
    if (xhttp_connection_failed(msg)) {
        // The request's own dial fails; one that already left the queue (a stall at the drain)
        // is not counted twice.
        if (known && !known->failed) {
            known->failed = true;
            if (!known->resolved) {
                known->resolved = true;
                take_pending(d, known->at_ms);
                d.failures += 1;
            }
        }
        if (id) return;
    }
    constexpr std::string_view kTunneling = "tunneling request to ";
    if (msg.substr(0, kTunneling.size()) == kTunneling) {
        if (auto via = dial_target_after(msg, " via ")) {
            if (!entry.named_by(*via)) return;
            // After a failed XHTTP connection the core still prints the request line: an
            // attempt, but no dial of it got through.
            if (known) {
                resolve_request(d, *known, std::nullopt);
                return;
            }
            if (!d.pending.empty()) take_oldest(d);
            return;
        }
    }
    if (known) {
        // The request's tries end in one outcome line, whatever the inner errors name.
        if (is_dial_outcome_line(msg)) resolve_request(d, *known, dial_outcome_of(msg));
        return;
    }
    if (auto host = dial_target_after(msg, "dial tcp ")) {
        if (entry.named_by(*host) && !d.pending.empty()) {
            take_oldest(d);
            if (dial_outcome_of(msg) == DialOutcome::Refused) {
                d.refusals += 1;
            } else {
                d.failures += 1;
            }
        }
    }
}

std::optional<uint64_t> core_request_id(std::string_view line) {
    return core_line_parts(line).request;
}

void ledger_reset(LockedDialLedger& l) {
    std::lock_guard lk(l.mu);
    l.ledger = DialLedger{};
}

DrainResult drain_dial_ledger(LockedDialLedger& l, uint64_t now_ms) {
    std::lock_guard lk(l.mu);
    DialLedger& d = l.ledger;
    std::optional<uint64_t> oldest_stall;
    while (!d.pending.empty()) {
        const uint64_t at = d.pending.front();
        const uint64_t age = now_ms > at ? now_ms - at : 0;
        if (age < kDialStallMs) break;
        if (!oldest_stall) oldest_stall = at;
        take_oldest(d);
        d.failures += 1;
    }
    uint64_t base = 0;
    if (oldest_stall) {
        for (uint64_t t : d.dial_times)
            if (t >= *oldest_stall) ++base;
    }
    const uint64_t keep_from = now_ms > kDialTimesWindowMs ? now_ms - kDialTimesWindowMs : 0;
    while (!d.dial_times.empty() && d.dial_times.front() < keep_from) d.dial_times.pop_front();
    DrainResult r{d.dials, d.failures, d.refusals, std::max({d.dials, base, d.failures})};
    d.dials = 0;
    d.failures = 0;
    d.refusals = 0;
    return r;
}

uint64_t unix_ms_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace pelbux
