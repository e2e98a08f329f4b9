// Per-session counters of the core's output lines, the dial target they are read against, and
// the two line classifiers (transport errors, certificate mismatches).
#pragma once
#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// Counts one trimmed, non-empty line read by the reader of `generation`.
void count_xray_line(XrayCounters& c, std::string_view line, uint64_t generation,
                     uint64_t (*now_ms)() = unix_ms_now);

}  // namespace pelbux::session
