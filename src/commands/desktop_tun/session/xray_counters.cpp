#include "commands/desktop_tun/session/xray_counters.hpp"

#include <algorithm>

#include "commands/desktop_tun/session/lower_text.hpp"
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

std::optional<TransportErrorClass> classify_transport_error(std::string_view line) {
    // "failed to send upload" is how the core's XHTTP transport reports a failed upload.
    if (has(line, "failed to POST") || has(line, "failed to send upload") ||
        has(line, "http2: client connection lost") || has(line, "closed pipe")) {
        return TransportErrorClass::Transport;
    }
    std::string_view before = line.substr(0, line.find("->"));
    size_t space = before.rfind(' ');
    std::string_view last = space == std::string_view::npos ? before : before.substr(space + 1);
    // Connections between local or link-local addresses say nothing about the network.
    if (text::starts_with(last, "127.0.0.1:") || text::starts_with(last, "169.254.") ||
        text::starts_with(last, "[::1]:")) {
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

void count_xray_line(XrayCounters& c, std::string_view line, uint64_t generation,
                     uint64_t (*now_ms)()) {
    const bool tunneling = has(line, "tunneling request to");
    if (tunneling) c.attempts.fetch_add(1);
    // With sniffing that only routes, the core's request line names the address, and only its
    // sniffed-name line names the host; both lines of one request carry its id.
    if ((tunneling || has(line, "app/dispatcher: sniffed domain:")) &&
        has(to_lower_unicode(line), settings::kVideoHostWord) && first_sighting(c.video_ids, line)) {
        c.video_requests.fetch_add(1);
    }
    record_dial_line(c, line, now_ms);
    if (has(line, ": bind:") && (has(line, "dial tcp") || has(line, "dial udp"))) {
        c.bind_failures.fetch_add(1);
    }
    if (has(line, "record not found") || has(line, "failed to lookup ip for domain")) {
        c.resolve_failures.fetch_add(1);
    }
    if (has(line, "x509:") && has(line, "certificate is valid for")) {
        c.x509_mismatches.fetch_add(1);
        if (cert_mismatch_kind(line, c.copy_dial_texts()) == 0) c.x509_node_mismatches.fetch_add(1);
        c.last_event_ms.store(now_ms());
    }
    if (has(line, "REALITY: received real certificate")) c.real_certificates.fetch_add(1);
    if (auto cls = classify_transport_error(line)) {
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
    if (has(line, "proxy/tun:") && text::ends_with(line, " up")) {
        c.tun_up_generation.store(generation);
    }
}

}  // namespace pelbux::session
