// The pre-flight scan: every endpoint a rung would use is checked directly from the machine,
// outside any tunnel: name lookup, TCP connect, a TLS handshake with the endpoint's SNI that
// notes whether the certificate names it, and one fixed page request. No user data travels.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/desktop_tun/config/resolve.hpp"
#include "commands/desktop_tun/config/transports.hpp"
#include "commands/desktop_tun/ladder/probe_tls.hpp"
#include "commands/desktop_tun/config/probe_verdict.hpp"

namespace pelbux::ladder {

// The certificate verifier of one scan: accepts every certificate and sets `matched` when the
// end-entity certificate names `expected`.
struct ScanVerifier {
    std::string expected;
    std::shared_ptr<std::atomic<bool>> matched = std::make_shared<std::atomic<bool>>(false);

    // Runs the certificate rule on the DER bytes of the end-entity certificate.
    void verify(std::string_view der) const;
    // ScanVerifier { expected: "…", matched: … }
    std::string debug_text() const;
};

// Whether the certificate (DER) names `expected`: the byte search over the certificate's bytes
// (an occurrence bounded by no name character on either side), or a SAN dNSName (the subject CN
// when there is none) equal to it or to its wildcard parent, case-insensitively. `expected` is
// trimmed and lower-cased first; a search text of two bytes or less never counts.
bool certificate_names(std::string_view der, std::string_view expected);

// The scan's one fixed request: "GET / HTTP/1.1" for the host.
std::string probe_get_request(std::string_view host);
// Writes that request, then reads until 64 bytes, the end, an error or the deadline (the
// blocking form of the scan's last step).
uint64_t send_probe_get(SSL* stream, std::string_view host, Deadline deadline);

// One endpoint: its key and verdict.
std::pair<std::string, ProbeVerdict> scan_endpoint(
    const config::PreflightNode& node, const config::Resolver& resolver = config::system_resolver());

// The scan runs every endpoint's checks at once on one event loop (non-blocking sockets on the
// calling thread; names are looked up by at most kLookupThreads threads beside it). What it
// holds is bounded: at most the open cap of attempts at a time, each one descriptor, one timer
// and, once connected, one TLS connection; a later endpoint takes the place of one that has
// finished, but only within the scan's budget.
inline constexpr size_t kScanOpenMax = 1024;
// The open cap never falls below this many, whatever the descriptor limit.
inline constexpr size_t kScanPool = 32;
inline constexpr size_t kLookupThreads = 8;
// The scan's budget: the longest single check (a 4 s handshake, then a 3 s request). Endpoints
// past the open cap start only within it, and one that it cuts short gets no entry.
inline constexpr std::chrono::milliseconds kScanBudget{7000};

// kScanOpenMax, but at most half the process's descriptor limit (at least kScanPool).
size_t scan_open_cap();

using PreflightResults = std::map<std::string, ProbeVerdict>;
struct ScanOutcome {
    PreflightResults results;
    size_t peak_open = 0;  // the most attempts that were under way at once
};
// Every node; results in list order, a later one for the same key replacing an earlier one.
// `open_cap` 0 takes scan_open_cap().
ScanOutcome scan_nodes(const std::vector<config::PreflightNode>& nodes,
                       const config::Resolver& resolver = config::system_resolver(),
                       size_t open_cap = 0);
PreflightResults preflight_nodes(const std::vector<config::PreflightNode>& nodes,
                                 const config::Resolver& resolver = config::system_resolver());

}  // namespace pelbux::ladder
