// Per-session counters of the core's output lines, the dial target they are read against, and
// the two line classifiers (transport errors, certificate mismatches).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "commands/dial_ledger/dial_ledger.hpp"

namespace pelbux::session {

struct DialTexts {
    std::string node_sni;
    std::string relay_sni;   // empty without a relay
    std::string entry_host;  // host of the first hop; empty in phone mode
    // The address the configuration gives the first hop's dial (the core's dial and success
    // lines name it rather than the host text); empty when it is not known.
    std::string entry_address;
};

// The request ids of the video requests counted lately, so the two lines of one request (the
// sniffed name and the tunnelled request) count once.
struct RecentRequestIds {
    static constexpr size_t kKept = 256;
    std::mutex mu;
    std::deque<uint64_t> ids;
};

// The failure classes already counted for the latest request ids: through a relay one request
// prints the relay's failure once per node retry, and each class counts once per request.
struct RequestFailureClasses {
    static constexpr size_t kKept = 256;
    std::mutex mu;
    std::deque<std::pair<uint64_t, uint8_t>> seen;  // request id, bit set of counted classes
};

// The names whose lookups failed since the supervisor last took the counts: the core prints one
// line per DNS server it tries, and a name counts once per tick.
struct TickFailedNames {
    static constexpr size_t kKept = 1024;
    std::mutex mu;
    std::unordered_set<std::string> names;
};

// The last lines the readers of the newest start read, so that a core found dead after the
// early-exit watch can be judged by what it printed, as an immediate exit is.
struct CapturedOutput {
    static constexpr size_t kKeptLines = 32;
    static constexpr size_t kLineBytes = 4096;
    std::mutex mu;
    std::condition_variable ended_cv;
    uint64_t generation = 0;
    std::deque<std::string> lines;
    int readers_ended = 0;  // of that generation
};

struct XrayCounters {
    std::mutex dial_texts_mu;
    DialTexts dial_texts;
    std::atomic<uint64_t> attempts{0};
    std::atomic<uint64_t> timeouts{0};
    std::atomic<uint64_t> resets{0};
    std::atomic<uint64_t> transport_errors{0};
    std::atomic<uint64_t> bind_failures{0};
    std::atomic<uint64_t> resolve_failures{0};
    std::atomic<uint64_t> x509_mismatches{0};
    std::atomic<uint64_t> x509_node_mismatches{0};
    std::atomic<uint64_t> video_requests{0};
    RecentRequestIds video_ids;
    std::atomic<uint64_t> real_certificates{0};
    // Requests the outbound handler ended with an error that no class above took (a REALITY
    // handshake refused, a response cut short): failed requests all the same.
    std::atomic<uint64_t> request_failures{0};
    RequestFailureClasses request_classes;
    TickFailedNames failed_names;
    // Phone mode: the core's SOCKS outbound prints no request line; the dispatcher's detour line
    // to the phone outbound stands for it.
    std::atomic<bool> phone_mode{false};
    CapturedOutput captured;
    LockedDialLedger ledger;
    std::atomic<uint64_t> last_event_ms{0};
    std::atomic<uint64_t> start_generation{0};
    std::atomic<uint64_t> tun_up_generation{0};

    DialTexts copy_dial_texts() {
        std::lock_guard lk(dial_texts_mu);
        return dial_texts;
    }
};

std::shared_ptr<XrayCounters> new_xray_counters();

// Replaces the dial texts, then empties the ledger (the lock of each taken alone).
void set_dial_target(XrayCounters& c, std::string node_sni, std::string relay_sni,
                     std::string entry_host, std::string entry_address = {});

// The id the core gives a request, the first bracketed decimal number of its line.
std::optional<uint64_t> request_id_of(std::string_view line);

enum class TransportErrorClass : uint8_t { Timeout = 0, Reset = 1, Transport = 2 };
std::optional<TransportErrorClass> classify_transport_error(std::string_view line);

// 0: the requested name is the node's only; 1: the relay's only; 2: both, neither or none named.
int cert_mismatch_kind(std::string_view line, const DialTexts& texts);

// Feeds the dial ledger for one line (the dial texts copied first), on the clock of `now_ms`.
void record_dial_line(XrayCounters& c, std::string_view line, uint64_t (*now_ms)() = unix_ms_now);

// The lines of the core's resolver: one per server tried, and its final answer for the name.
bool is_dns_lookup_line(std::string_view line);
// The name of a DNS lookup line: the text after "for domain " up to " at server " (or the next
// blank); nothing when the line names none.
std::optional<std::string_view> dns_lookup_name(std::string_view line);

// True when either side of the line's first "->" is an address of the TUN subnet: the local
// application's own connection to the core, which says nothing about the network.
bool names_tun_address(std::string_view line);

// The outbound handler's final line of a request that ended in an error, e.g.
//   "[Info] [7] app/proxyman/outbound: failed to process outbound traffic > proxy/vless/outbound:
//    failed to find an available destination > common/retry: [...] > common/retry: all retry
//    attempts failed"
bool is_request_failure_line(std::string_view line);

// Counts one trimmed, non-empty line read by the reader of `generation`.
void count_xray_line(XrayCounters& c, std::string_view line, uint64_t generation,
                     uint64_t (*now_ms)() = unix_ms_now);

// The ten line counts as one tick takes them.
struct LineCounts {
    uint64_t attempts = 0, timeouts = 0, resets = 0, transport_errors = 0, bind_failures = 0,
             resolve_failures = 0, x509_mismatches = 0, x509_node_mismatches = 0,
             video_requests = 0, real_certificates = 0, request_failures = 0;
};
// Takes and zeroes the ten counts (atomic exchanges) and starts a new tick for failed names.
LineCounts take_line_counts(XrayCounters& c);
// A new tick for failed names without taking the counts (the counts were zeroed elsewhere).
void forget_failed_names(XrayCounters& c);

// What the readers of `generation` read, kept for judging a core that died.
void capture_line(XrayCounters& c, uint64_t generation, std::string_view line);
void note_reader_end(XrayCounters& c, uint64_t generation);
// The captured lines of `generation`, joined by line breaks, once both its readers reached the
// end of their streams or `wait` has passed.
std::string captured_output(XrayCounters& c, uint64_t generation,
                            std::chrono::milliseconds wait);

}  // namespace pelbux::session
