// The ledger of the core's pending dials to the session's first hop: a dial that starts is
// remembered with its time, one that ends in a tunnelled request or an error is taken off again,
// and the supervisor counts what stays pending too long as a stall.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelbux {

// A dial to the entry that the core's line tied to one request (its "[ID]"). The core's VLESS
// outbound tries a request's dial up to five times, printing a dial line for each try, and ends
// the request with one outcome line: the request is one dial, resolved by that outcome.
struct RequestDial {
    uint64_t request = 0;
    uint64_t at_ms = 0;     // the dial's time in `pending` while it is there
    bool failed = false;    // an XHTTP failure line of this request failed the dial
    bool resolved = false;  // its outcome was read, or the drain took it as a stall
};

struct DialLedger {
    std::deque<uint64_t> pending;  // Unix milliseconds of unresolved dials, oldest first
    uint64_t dials = 0;
    uint64_t failures = 0;
    uint64_t refusals = 0;  // dials the entry refused: a dead node, not a freeze
    // The latest dials that carried a request id, newest last, at most kKeptRequestDials.
    std::deque<RequestDial> requests;
    // Start times of the dials of the last minute, oldest first: the base a stall count is
    // a share of.
    std::deque<uint64_t> dial_times;
};

inline constexpr size_t kKeptRequestDials = 256;

// The ledger and its lock, as the counters record of a session holds it.
struct LockedDialLedger {
    std::mutex mu;
    DialLedger ledger;
};

// A dial pending this long at the drain counts as a stall.
inline constexpr uint64_t kDialStallMs = 6000;

// The host named after marker, up to the next ":"; nothing when there is no marker, no ":", or
// the piece is empty or holds a blank.
std::optional<std::string_view> dial_target_after(std::string_view text, std::string_view marker);

// The first hop as the ledger watches it: the host text of its server and the address the
// configuration dials (the core's lines name the latter). Either one names the entry.
struct DialEntry {
    std::string host;
    std::string address;  // empty when unknown

    bool empty() const { return host.empty(); }
    bool named_by(std::string_view s) const { return s == host || (!address.empty() && s == address); }
};

// Feeds one trimmed core line for the watched entry. The time is read by now_ms with the ledger
// lock held, so the queue stays in arrival order. A line with a request id known to the ledger
// resolves that request's own dial: its later dial lines are retries of the same dial, and its
// outcome line ends it. An outcome the entry answered (a reset, a certificate error, any error
// of a connection that was made) takes the dial off without a failure; a refusal counts as a
// refusal; only an outcome whose errors are all time-outs counts as a failure. An XHTTP
// connection that failed ("failed to POST"/"failed to GET" of request N) fails N's own dial, and
// N's later "tunneling request" line, which the core still prints without a retry, resolves
// nothing. Lines without a known id take the oldest pending dial.
void ledger_record_line(LockedDialLedger& ledger, const DialEntry& entry, std::string_view line,
                        uint64_t (*now_ms)());

// Empties both counts and the queue (a new dial target).
void ledger_reset(LockedDialLedger& ledger);

struct DrainResult {
    uint64_t dials = 0;
    uint64_t stalls = 0;
    uint64_t refusals = 0;
    // The dials opened since the oldest one that stalled now, the stalled ones among them: a
    // stall belongs to the tick its dial opened in, which may be an earlier one than the drain's.
    uint64_t stalled_of = 0;
};

// How the outcome line of a request's dial ended it.
enum class DialOutcome : uint8_t { Answered, Refused, TimedOut };
// The outcome of a failed dial from the core's final line of its request, e.g.
//   "... failed to find an available destination > common/retry: [dial tcp H:P: i/o timeout]
//    > common/retry: all retry attempts failed"
// Refused when a try was refused, TimedOut when every error is a time-out (or a dial that was
// given up), else Answered (a reset, a certificate error: the host was reached).
DialOutcome dial_outcome_of(std::string_view line);
// The core's final line of a request whose dial failed (the VLESS outbound's retry gave up).
bool is_dial_outcome_line(std::string_view line);
// The supervisor's drain: entries at least kDialStallMs old (an entry from the future is 0 ms
// old) leave the queue as failures; then the counts are read and zeroed.
DrainResult drain_dial_ledger(LockedDialLedger& ledger, uint64_t now_ms);

// The id the core prints in front of each line of one request: the first bracketed decimal
// number of the line (the core prefixes "[ID] ", a uint32 above 0).
std::optional<uint64_t> core_request_id(std::string_view line);

// Unix time in milliseconds of the wall clock; 0 before 1970.
uint64_t unix_ms_now();

}  // namespace pelbux
