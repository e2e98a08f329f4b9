#include "commands/desktop_tun/session/xray_counters.hpp"

#include <algorithm>

#include "commands/dial_ledger/core_line.hpp"
#include "commands/desktop_tun/session/lower_text.hpp"
#include "commands/desktop_tun/session/routes_dns.hpp"
#include "common/text.hpp"
#include "pelbux/engine_settings.hpp"

namespace pelbux::session {
namespace {

bool has(std::string_view line, std::string_view phrase) {
    return line.find(phrase) != std::string_view::npos;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool is_name_end(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' ||
           c == '\'' || c == ',';
}

// True unless the line's request was counted already; a line without an id always counts.
bool first_sighting(RecentRequestIds& recent, std::string_view line) {
    auto id = request_id_of(line);
    if (!id) return true;
    std::lock_guard lk(recent.mu);
    if (std::find(recent.ids.begin(), recent.ids.end(), *id) != recent.ids.end()) return false;
    recent.ids.push_back(*id);
    if (recent.ids.size() > RecentRequestIds::kKept) recent.ids.pop_front();
    return true;
}

enum ClassBit : uint8_t {
    kTimeoutBit = 1,
    kResetBit = 2,
    kTransportBit = 4,
    kX509Bit = 8,
    kFailedBit = 16
};

// True unless this failure class was counted for the line's request already; a line without an
// id always counts.
bool first_of_class(RequestFailureClasses& seen, std::string_view line, uint8_t bit) {
    auto id = request_id_of(line);
    if (!id) return true;
    std::lock_guard lk(seen.mu);
    for (auto& [request, bits] : seen.seen) {
        if (request != *id) continue;
        if (bits & bit) return false;
        bits = static_cast<uint8_t>(bits | bit);
        return true;
    }
    seen.seen.emplace_back(*id, bit);
    if (seen.seen.size() > RequestFailureClasses::kKept) seen.seen.pop_front();
    return true;
}

// True unless the line's request was counted as failed already, by any class; a line without an
// id always counts.
bool first_failure_of_request(RequestFailureClasses& seen, std::string_view line) {
    auto id = request_id_of(line);
    if (!id) return true;
    std::lock_guard lk(seen.mu);
    for (auto& [request, bits] : seen.seen) {
        if (request != *id) continue;
        if (bits & (kTimeoutBit | kResetBit | kTransportBit | kX509Bit | kFailedBit)) return false;
        bits = static_cast<uint8_t>(bits | kFailedBit);
        return true;
    }
    seen.seen.emplace_back(*id, kFailedBit);
    if (seen.seen.size() > RequestFailureClasses::kKept) seen.seen.pop_front();
    return true;
}

// True unless the name failed already in this tick.
bool first_failure_in_tick(TickFailedNames& failed, std::string_view name) {
    std::lock_guard lk(failed.mu);
    if (failed.names.count(std::string(name))) return false;
    if (failed.names.size() < TickFailedNames::kKept) failed.names.emplace(name);
    return true;
}

struct Subnet {
    uint32_t network = 0;
    uint32_t mask = 0;
};

Subnet tun_subnet() {
    const std::string_view cidr = kTunAddress;
    const size_t slash = cidr.find('/');
    const uint32_t addr = text::parse_ipv4_u32(cidr.substr(0, slash)).value_or(0);
    const int prefix = std::stoi(std::string(cidr.substr(slash + 1)));
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return {addr & mask, mask};
}

// "198.18.0.1:40000" (or with a trailing colon): its address inside the TUN subnet.
bool in_tun_subnet(std::string_view endpoint) {
    static const Subnet subnet = tun_subnet();
    auto addr = text::parse_ipv4_u32(endpoint.substr(0, endpoint.find(':')));
    return addr && (*addr & subnet.mask) == subnet.network;
}

}  // namespace

std::shared_ptr<XrayCounters> new_xray_counters() {
    return std::make_shared<XrayCounters>();
}

void set_dial_target(XrayCounters& c, std::string node_sni, std::string relay_sni,
                     std::string entry_host, std::string entry_address) {
    {
        std::lock_guard lk(c.dial_texts_mu);
        c.dial_texts = DialTexts{std::move(node_sni), std::move(relay_sni), std::move(entry_host),
                                 std::move(entry_address)};
    }
    ledger_reset(c.ledger);
}

// The core's words for the three classes, as its Go libraries and transports print them, e.g.
//   net.OpError: "read tcp 10.0.0.2:40000->203.0.113.5:443: read: connection reset by peer"
//   splithttp/client.go: errors.LogInfoInner(ctx, err, "failed to "+method+" "+url)
//   splithttp/dialer.go: errors.LogInfoInner(ctx, err, "failed to send upload")
std::optional<TransportErrorClass> classify_transport_error(std::string_view line) {
    // A lookup's "context deadline exceeded" is a resolver that did not answer, not the tunnel.
    if (is_dns_lookup_line(line)) return std::nullopt;
    if (has(line, "failed to POST") || has(line, "failed to GET") ||
        has(line, "failed to send upload") || has(line, "http2: client connection lost") ||
        has(line, "closed pipe")) {
        return TransportErrorClass::Transport;
    }
    std::string_view before = line.substr(0, line.find("->"));
    size_t space = before.rfind(' ');
    std::string_view last = space == std::string_view::npos ? before : before.substr(space + 1);
    // Connections between local or link-local addresses, a local socket file (the probe gate's,
    // "read unix /run/…/probe.sock->@"), and the local application's own connections through the
    // TUN (an aborted download, a seek), say nothing about the network.
    if (text::starts_with(last, "127.0.0.1:") || text::starts_with(last, "169.254.") ||
        text::starts_with(last, "[::1]:") || text::starts_with(last, "/") ||
        text::starts_with(last, "@") || names_tun_address(line)) {
        return std::nullopt;
    }
    if (has(line, "connection reset by peer") || has(line, "forcibly closed")) {
        return TransportErrorClass::Reset;
    }
    if (has(line, "wsarecv") || has(line, "i/o timeout") || has(line, "connection timed out") ||
        has(line, "did not properly respond") || has(line, "context deadline exceeded")) {
        return TransportErrorClass::Timeout;
    }
    return std::nullopt;
}

bool names_tun_address(std::string_view line) {
    const size_t arrow = line.find("->");
    if (arrow == std::string_view::npos) return false;
    std::string_view before = line.substr(0, arrow);
    const size_t space = before.rfind(' ');
    std::string_view left = space == std::string_view::npos ? before : before.substr(space + 1);
    std::string_view right = line.substr(arrow + 2);
    right = right.substr(0, right.find(' '));
    return in_tun_subnet(left) || in_tun_subnet(right);
}

// The resolver's lines (app/dns/dns.go):
//   errors.LogInfoInner(s.ctx, err, "failed to lookup ip for domain ", domain, " at server ",
//                       client.Name(), " in serial query mode")
//   errors.New("returning nil for domain ", domain).Base(noRNF)
bool is_dns_lookup_line(std::string_view line) {
    return has(line, "failed to lookup ip for domain") || has(line, "returning nil for domain ");
}

std::optional<std::string_view> dns_lookup_name(std::string_view line) {
    constexpr std::string_view kFor = "for domain ";
    size_t at = line.find(kFor);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + kFor.size());
    size_t end = rest.find(" at server ");
    if (end == std::string_view::npos) end = rest.find(' ');
    std::string_view name = rest.substr(0, end);
    if (name.empty()) return std::nullopt;
    return name;
}

int cert_mismatch_kind(std::string_view line, const DialTexts& texts) {
    constexpr std::string_view kNot = ", not ";
    size_t at = line.find(kNot);
    if (at == std::string_view::npos) return 2;
    std::string_view rest = line.substr(at + kNot.size());
    size_t end = 0;
    while (end < rest.size() && !is_name_end(rest[end])) ++end;
    std::string_view name = rest.substr(0, end);
    // The core wraps a dial error in brackets, so the name may end in "]".
    while (!name.empty() && (name.back() == '.' || name.back() == ')' || name.back() == ';' ||
                             name.back() == ':' || name.back() == ']')) {
        name.remove_suffix(1);
    }
    if (name.empty()) return 2;
    bool node = !texts.node_sni.empty() && iequals_ascii(name, texts.node_sni);
    bool relay = !texts.relay_sni.empty() && iequals_ascii(name, texts.relay_sni);
    if (node && !relay) return 0;
    if (relay && !node) return 1;
    return 2;
}

std::optional<uint64_t> request_id_of(std::string_view line) {
    return core_request_id(line);
}

void record_dial_line(XrayCounters& c, std::string_view line, uint64_t (*now_ms)()) {
    std::string entry_host;
    std::string entry_address;
    {
        std::lock_guard lk(c.dial_texts_mu);
        entry_host = c.dial_texts.entry_host;
        entry_address = c.dial_texts.entry_address;
    }
    ledger_record_line(c.ledger, DialEntry{entry_host, entry_address}, line, now_ms);
}

// The request lines the counts start from, in the core's own forms:
//   proxy/vless/outbound/outbound.go: errors.LogInfo(ctx, "tunneling request to ", target,
//                                                    " via ", rec.Destination.NetAddr())
//   app/dispatcher/default.go: errors.LogInfo(ctx, "taking detour [", outTag, "] for [",
//                                             destination, "]")
void count_xray_line(XrayCounters& c, std::string_view line, uint64_t generation,
                     uint64_t (*now_ms)()) {
    const CoreLineParts parts = core_line_parts(line);
    const std::string_view msg = parts.message;
    const bool proxy = text::starts_with(parts.component, "proxy/");
    const bool dispatcher = parts.component == "app/dispatcher";
    const bool tunneling = proxy && text::starts_with(msg, "tunneling request to");
    if (tunneling ||
        (dispatcher && c.phone_mode.load() && !text::starts_with(msg, "sniffed domain:") &&
         has(msg, "taking detour [phone] for [tcp:"))) {
        c.attempts.fetch_add(1);
    }
    // With sniffing that only routes, the core's request line names the address, and only its
    // sniffed-name line names the host; both lines of one request carry its id.
    if ((tunneling || (dispatcher && text::starts_with(msg, "sniffed domain:"))) &&
        has(to_lower_unicode(line), settings::kVideoHostWord) && first_sighting(c.video_ids, line)) {
        c.video_requests.fetch_add(1);
    }
    record_dial_line(c, line, now_ms);
    if (parts.component == "proxy/tun" && text::ends_with(msg, " up")) {
        c.tun_up_generation.store(generation);
    }
    // Failure evidence comes only from the transports', proxies' and outbound handler's own
    // messages; the resolver's lines, a request line and a dial line name what a program asked
    // for (a queried name, a sniffed host), which any local user controls.
    if (!is_evidence_component(parts.component)) return;
    if (has(msg, "record not found") || has(msg, "failed to lookup ip for domain")) {
        auto name = dns_lookup_name(msg);
        if (!name || first_failure_in_tick(c.failed_names, *name)) c.resolve_failures.fetch_add(1);
    }
    if (tunneling || text::starts_with(msg, "dialing") || is_dns_lookup_line(msg) ||
        has(msg, "for domain ")) {
        return;
    }
    if (has(msg, ": bind:") && (has(msg, "dial tcp") || has(msg, "dial udp"))) {
        c.bind_failures.fetch_add(1);
    }
    if (has(msg, "x509:") && has(msg, "certificate is valid for") &&
        first_of_class(c.request_classes, line, kX509Bit)) {
        c.x509_mismatches.fetch_add(1);
        if (cert_mismatch_kind(msg, c.copy_dial_texts()) == 0) c.x509_node_mismatches.fetch_add(1);
        c.last_event_ms.store(now_ms());
    }
    if (has(msg, "REALITY: received real certificate")) c.real_certificates.fetch_add(1);
    const std::optional<TransportErrorClass> cls = classify_transport_error(msg);
    // The request's outcome counts whatever its inner error: one that a class takes is counted
    // by that class (here or on an earlier line of the request), any other as a failure.
    if (parts.component == "app/proxyman/outbound" && is_request_failure_line(msg) && !cls &&
        first_failure_of_request(c.request_classes, line)) {
        c.request_failures.fetch_add(1);
    }
    if (cls) {
        static constexpr uint8_t kBits[] = {kTimeoutBit, kResetBit, kTransportBit};
        if (first_of_class(c.request_classes, line, kBits[static_cast<int>(*cls)])) {
            switch (*cls) {
                case TransportErrorClass::Timeout:
                    c.timeouts.fetch_add(1);
                    break;
                case TransportErrorClass::Reset:
                    c.resets.fetch_add(1);
                    break;
                case TransportErrorClass::Transport:
                    c.transport_errors.fetch_add(1);
                    break;
            }
            c.last_event_ms.store(now_ms());
        }
    }
}

bool is_request_failure_line(std::string_view msg) {
    // app/proxyman/outbound/handler.go: errors.LogInfo(ctx, errors.New("failed to process
    // outbound traffic").Base(err).Error()): logged only with an inner error, and the error's
    // text carries the component once more ("app/proxyman/outbound: failed to process …").
    constexpr std::string_view kSelf = "app/proxyman/outbound: ";
    if (text::starts_with(msg, kSelf)) msg.remove_prefix(kSelf.size());
    constexpr std::string_view kFailed = "failed to process outbound traffic > ";
    return text::starts_with(msg, kFailed);
}

LineCounts take_line_counts(XrayCounters& c) {
    LineCounts n;
    n.attempts = c.attempts.exchange(0);
    n.timeouts = c.timeouts.exchange(0);
    n.resets = c.resets.exchange(0);
    n.transport_errors = c.transport_errors.exchange(0);
    n.bind_failures = c.bind_failures.exchange(0);
    n.resolve_failures = c.resolve_failures.exchange(0);
    n.x509_mismatches = c.x509_mismatches.exchange(0);
    n.x509_node_mismatches = c.x509_node_mismatches.exchange(0);
    n.video_requests = c.video_requests.exchange(0);
    n.real_certificates = c.real_certificates.exchange(0);
    n.request_failures = c.request_failures.exchange(0);
    forget_failed_names(c);
    return n;
}

void forget_failed_names(XrayCounters& c) {
    std::lock_guard lk(c.failed_names.mu);
    c.failed_names.names.clear();
}

void capture_line(XrayCounters& c, uint64_t generation, std::string_view line) {
    CapturedOutput& k = c.captured;
    std::lock_guard lk(k.mu);
    if (generation < k.generation) return;  // a reader of a core that was replaced
    if (generation > k.generation) {
        k.generation = generation;
        k.lines.clear();
        k.readers_ended = 0;
    }
    k.lines.emplace_back(line.substr(0, CapturedOutput::kLineBytes));
    if (k.lines.size() > CapturedOutput::kKeptLines) k.lines.pop_front();
}

void note_reader_end(XrayCounters& c, uint64_t generation) {
    CapturedOutput& k = c.captured;
    {
        std::lock_guard lk(k.mu);
        if (generation < k.generation) return;
        if (generation > k.generation) {
            k.generation = generation;
            k.lines.clear();
            k.readers_ended = 0;
        }
        k.readers_ended += 1;
    }
    k.ended_cv.notify_all();
}

std::string captured_output(XrayCounters& c, uint64_t generation,
                            std::chrono::milliseconds wait) {
    CapturedOutput& k = c.captured;
    std::unique_lock lk(k.mu);
    k.ended_cv.wait_for(lk, wait, [&] {
        return k.generation > generation || (k.generation == generation && k.readers_ended >= 2);
    });
    if (k.generation != generation) return {};
    std::string out;
    for (const auto& l : k.lines) {
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
}

}  // namespace pelbux::session
