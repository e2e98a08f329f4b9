#include "commands/desktop_tun/ladder/preflight_scan.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

namespace pelbux::ladder {
namespace {

constexpr milliseconds kConnectLimit{1500};
constexpr milliseconds kHandshakeBudget{4000};
constexpr milliseconds kRequestBudget{3000};
constexpr uint64_t kScanEnoughBytes = 64;
static_assert(kScanBudget == kHandshakeBudget + kRequestBudget);

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.';
}

// An occurrence of needle in hay with no name character right before or after it.
bool bounded_occurrence(std::string_view hay, std::string_view needle) {
    if (needle.size() <= 2) return false;
    for (size_t at = hay.find(needle); at != std::string_view::npos;
         at = hay.find(needle, at + 1)) {
        const bool before_ok = at == 0 || !name_byte(hay[at - 1]);
        const size_t end = at + needle.size();
        const bool after_ok = end == hay.size() || !name_byte(hay[end]);
        if (before_ok && after_ok) return true;
    }
    return false;
}

// "*." and everything after the first "." of the name, when there is anything after it.
std::optional<std::string> wildcard_parent(std::string_view name) {
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot + 1 >= name.size()) return std::nullopt;
    return "*." + std::string(name.substr(dot + 1));
}

bool byte_rule(std::string_view der, const std::string& expected) {
    const std::string hay = lowered(der);
    if (bounded_occurrence(hay, expected)) return true;
    if (auto wild = wildcard_parent(expected)) return bounded_occurrence(hay, *wild);
    return false;
}

std::string asn1_text(const ASN1_STRING* s) {
    if (!s) return {};
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

// The names a parser reads: the SAN dNSNames, or the subject CNs when there are none.
std::vector<std::string> certificate_dns_names(X509* cert) {
    std::vector<std::string> names;
    auto* sans = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (sans) {
        for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
            const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
            if (gn->type == GEN_DNS) names.push_back(asn1_text(gn->d.dNSName));
        }
        GENERAL_NAMES_free(sans);
    }
    if (!names.empty()) return names;
    const X509_NAME* subject = X509_get_subject_name(cert);
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        names.push_back(asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
    }
    return names;
}

bool parsed_rule(std::string_view der, const std::string& expected) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) {
        ERR_clear_error();
        return false;
    }
    const std::optional<std::string> wild = wildcard_parent(expected);
    bool found = false;
    for (const std::string& raw : certificate_dns_names(cert)) {
        const std::string name = lowered(raw);
        if ((expected.size() > 2 && name == expected) || (wild && name == *wild)) {
            found = true;
            break;
        }
    }
    X509_free(cert);
    ERR_clear_error();
    return found;
}

void scan_verify(X509_STORE_CTX* store, void* arg) {
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (!cert) return;
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len > 0) {
        static_cast<const ScanVerifier*>(arg)->verify(
            std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
    }
    OPENSSL_free(der);
}

ProbeVerdict of(VerdictCode c) { return ProbeVerdict::of(c); }

bool reset_errno(int err) {
    return err == ECONNREFUSED || err == ECONNRESET || err == ECONNABORTED;
}

// The scan's own TLS context, freed with the scan.
struct ContextOwner {
    SSL_CTX* ctx;
    ~ContextOwner() { free_probe_tls_context(ctx); }
};

}  // namespace

void ScanVerifier::verify(std::string_view der) const {
    if (certificate_names(der, expected)) matched->store(true);
}

std::string ScanVerifier::debug_text() const {
    return "ScanVerifier { expected: \"" + expected + "\", matched: " +
           (matched->load() ? "true" : "false") + " }";
}

bool certificate_names(std::string_view der, std::string_view expected) {
    const std::string e = lowered(trimmed(expected));
    return byte_rule(der, e) || parsed_rule(der, e);
}

uint64_t send_probe_get(SSL* stream, std::string_view host, Deadline deadline) {
    const int fd = SSL_get_fd(stream);
    std::string request = "GET / HTTP/1.1\r\nHost: ";
    request += host;
    request += "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (!tls_write_all(stream, request, deadline)) return 0;
    uint64_t total = 0;
    char buf[4096];
    while (total < kScanEnoughBytes) {
        const milliseconds left = time_left(deadline);
        if (left.count() <= 0) break;
        set_read_timeout(fd, left);
        ERR_clear_error();
        const int n = SSL_read(stream, buf, sizeof buf);
        if (n <= 0) {
            (void)classify_tls_result(stream, n);
            break;
        }
        total += static_cast<uint64_t>(n);
    }
    return total;
}

namespace {

using Scanned = std::pair<std::string, ProbeVerdict>;

// One endpoint, every wait also bounded by `cut`. A check that the cut (not its own limit) ended
// gives nothing: running out of the scan's time says nothing about the endpoint.
std::optional<Scanned> scan_until(const config::PreflightNode& node, const config::Resolver& resolver,
                                  Deadline cut) {
    std::string key = node.endpoint_key();
    const auto start = ProbeClock::now();
    auto verdict = [&key](VerdictCode c) { return std::optional<Scanned>({std::move(key), of(c)}); };
    auto address = config::resolve_ipv4(node.host, node.port, resolver);
    if (!address) return verdict(VerdictCode::Timeout);

    const bool connect_cut = time_left(cut) < kConnectLimit;
    auto connected = connect_ipv4(*address, node.port, std::min(kConnectLimit, time_left(cut)));
    if (!connected.socket) {
        if (reset_errno(connected.error)) return verdict(VerdictCode::Reset);
        if (connect_cut && connected.error == ETIMEDOUT) return std::nullopt;
        return verdict(VerdictCode::Timeout);
    }

    ScanVerifier verifier{node.sni};
    ContextOwner context{new_probe_tls_context(scan_verify, &verifier)};
    TlsConnection conn = TlsConnection::client(context.ctx, std::move(connected.socket), node.sni);
    if (!conn) return verdict(VerdictCode::Timeout);

    const Deadline handshake_until = std::min(start + kHandshakeBudget, cut);
    switch (tls_handshake(conn, handshake_until)) {
        case TlsStep::Done: break;
        case TlsStep::PeerClosed:
        case TlsStep::Reset: return verdict(VerdictCode::Reset);
        default:
            if (handshake_until == cut && time_is_up(cut)) return std::nullopt;
            return verdict(VerdictCode::Timeout);
    }
    if (!verifier.matched->load()) return verdict(VerdictCode::Realcert);

    set_timeouts(conn.fd(), kRequestBudget);
    const Deadline request_until = std::min(ProbeClock::now() + kRequestBudget, cut);
    const uint64_t bytes = send_probe_get(conn.ssl(), node.sni, request_until);
    if (bytes < kScanEnoughBytes) {
        if (request_until == cut && time_is_up(cut)) return std::nullopt;
        return verdict(VerdictCode::HandshakeOnly);
    }
    const auto took = std::chrono::duration_cast<milliseconds>(ProbeClock::now() - start);
    return Scanned{std::move(key), ProbeVerdict::ok(static_cast<ProbeMs>(took.count()))};
}

}  // namespace

std::pair<std::string, ProbeVerdict> scan_endpoint(const config::PreflightNode& node,
                                                   const config::Resolver& resolver) {
    return *scan_until(node, resolver, Deadline::max());
}

PreflightResults preflight_nodes(const std::vector<config::PreflightNode>& nodes,
                                 const config::Resolver& resolver) {
    PreflightResults results;
    if (nodes.empty()) return results;
    // The first kScanPool endpoints are checked exactly as they would be one thread each; the
    // rest take the place of one that has finished, but only within the scan's budget.
    const Deadline cut = ProbeClock::now() + kScanBudget;
    std::vector<std::optional<Scanned>> slots(nodes.size());  // each written by one worker
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= nodes.size()) return;
            if (i >= kScanPool && time_is_up(cut)) return;
            try {
                slots[i] = i < kScanPool ? std::optional<Scanned>(scan_endpoint(nodes[i], resolver))
                                         : scan_until(nodes[i], resolver, cut);
            } catch (...) {
                // a scan that fails leaves its node without a result
            }
        }
    };
    std::vector<std::thread> threads;
    const size_t workers = std::min(nodes.size(), kScanPool);
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
        try {
            threads.emplace_back(work);
        } catch (...) {
            // fewer workers: the others take their share
        }
    }
    if (threads.empty()) work();
    for (std::thread& t : threads) t.join();
    // In list order, so a later result for the same key replaces an earlier one.
    for (auto& slot : slots) {
        if (slot) results.insert_or_assign(std::move(slot->first), slot->second);
    }
    return results;
}

}  // namespace pelbux::ladder
