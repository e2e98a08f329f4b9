#include "commands/desktop_tun/ladder/preflight_scan.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio.hpp>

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

std::string probe_get_request(std::string_view host) {
    std::string request = "GET / HTTP/1.1\r\nHost: ";
    request += host;
    request += "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    return request;
}

uint64_t send_probe_get(SSL* stream, std::string_view host, Deadline deadline) {
    const int fd = SSL_get_fd(stream);
    if (!tls_write_all(stream, probe_get_request(host), deadline)) return 0;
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
using Step = std::optional<Scanned>;
using asio::posix::stream_descriptor;

// The verifier of the connection being checked travels in its SSL's app data, so one context
// serves the whole scan.
void scan_verify_connection(X509_STORE_CTX* store, void*) {
    const auto* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* verifier = ssl ? static_cast<const ScanVerifier*>(SSL_get_app_data(ssl)) : nullptr;
    if (verifier) scan_verify(store, const_cast<ScanVerifier*>(verifier));
}

// What one scan shares: its event loop, its TLS context, the resolved names, the slots.
struct Scan {
    asio::io_context io;
    SSL_CTX* ctx = nullptr;
    const std::vector<config::PreflightNode>& nodes;
    const config::Resolver& resolver;
    Deadline cut;
    size_t open_cap;
    std::vector<std::optional<Scanned>> slots;
    size_t next = 0;      // the next endpoint to begin
    size_t running = 0;   // attempts begun and not ended
    size_t peak = 0;
    char read_buf[4096];  // what the page requests read is only counted
    // Names being looked up (off the loop, by a few lookup threads), and their results.
    struct Lookup {
        std::optional<uint32_t> address;
        bool done = false;
        std::vector<std::function<void()>> waiting;
    };
    std::map<std::string, Lookup, std::less<>> lookups;
    std::mutex queue_mu;
    // Names for the lookup threads with the port of their first endpoint, guarded by queue_mu.
    std::vector<std::pair<std::string, uint16_t>> queue;

    Scan(const std::vector<config::PreflightNode>& n, const config::Resolver& r, size_t cap)
        : nodes(n), resolver(r), cut(ProbeClock::now() + kScanBudget), open_cap(cap),
          slots(n.size()) {}
};

// One endpoint's attempt: its descriptor watched by the loop and the timer of its current step.
// A step that its own limit ends counts as a time-out; one that the scan's cut ends gives nothing.
struct Attempt {
    explicit Attempt(Scan& s) : scan(s), watch(s.io), timer(s.io) {}
    ~Attempt() {
        if (watch.is_open()) (void)watch.release();  // the TLS connection owns the descriptor
    }
    Scan& scan;
    std::optional<TlsConnection> conn;
    Socket socket;  // until the TLS connection takes it
    stream_descriptor watch;
    asio::steady_timer timer;
    ScanVerifier verifier;
    bool expired = false;
    bool cut_is_limit = false;  // the current step ends at the scan's cut, not its own limit
    // Keeps a timer that fired just as its step ended from cutting the next step short.
    uint64_t generation = 0;

    void arm(Deadline own, bool may_cut) {
        cut_is_limit = may_cut && scan.cut < own;
        expired = false;
        const uint64_t gen = ++generation;
        timer.expires_at(cut_is_limit ? scan.cut : own);
        timer.async_wait([this, gen](const asio::error_code& ec) {
            if (ec || gen != generation) return;
            expired = true;
            asio::error_code ignored;
            watch.cancel(ignored);
        });
    }
    void disarm() {
        ++generation;
        timer.cancel();
    }
    // Waits until the descriptor is ready or the step's time is up; false then.
    asio::awaitable<bool> ready(stream_descriptor::wait_type what) {
        if (expired) co_return false;
        asio::error_code ec;
        co_await watch.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec && !expired;
    }
};

asio::awaitable<std::optional<uint32_t>> resolved(Scan& scan, const std::string& host, uint16_t port) {
    if (config::is_ip_literal(host)) {
        auto a = config::resolve_ipv4(host, port, scan.resolver);
        co_return a ? std::optional<uint32_t>(*a) : std::nullopt;
    }
    auto& entry = scan.lookups[host];
    if (!entry.done) {
        // Parked until the lookup's result is posted back to the loop.
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&entry](auto handler) {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                entry.waiting.push_back([h] { (*h)(); });
            },
            asio::use_awaitable);
    }
    co_return entry.address;
}

// The checks of one endpoint, as the blocking form ran them, each wait on the loop.
asio::awaitable<Step> check(Attempt& a, const config::PreflightNode& node, bool may_cut) {
    Scan& scan = a.scan;
    std::string key = node.endpoint_key();
    const auto start = ProbeClock::now();
    auto verdict = [&key](VerdictCode c) { return Step({std::move(key), of(c)}); };
    const auto address = co_await resolved(scan, node.host, node.port);
    if (!address) co_return verdict(VerdictCode::Timeout);
    if (may_cut && time_is_up(scan.cut)) co_return std::nullopt;

    a.socket = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!a.socket) co_return verdict(VerdictCode::Timeout);
    a.watch.assign(a.socket.get());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(node.port);
    sa.sin_addr.s_addr = htonl(*address);
    int err = 0;
    if (::connect(a.socket.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            a.arm(ProbeClock::now() + kConnectLimit, may_cut);
            const bool ready = co_await a.ready(stream_descriptor::wait_write);
            a.disarm();
            if (!ready) {
                if (a.cut_is_limit) co_return std::nullopt;
                co_return verdict(VerdictCode::Timeout);
            }
            socklen_t len = sizeof err;
            if (::getsockopt(a.socket.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
    }
    if (err != 0) co_return verdict(reset_errno(err) ? VerdictCode::Reset : VerdictCode::Timeout);

    a.conn.emplace(TlsConnection::client(scan.ctx, std::move(a.socket), node.sni));
    if (!*a.conn) {
        // The descriptor went with the failed connection: the loop must forget it now, before
        // another attempt's socket can take its number.
        (void)a.watch.release();
        co_return verdict(VerdictCode::Timeout);
    }
    a.verifier.expected = node.sni;
    SSL_set_app_data(a.conn->ssl(), &a.verifier);

    // Every TLS call runs until it would block, then waits for the loop. Gives the call's end.
    auto exchange = [&a](auto call) -> asio::awaitable<TlsStep> {
        for (;;) {
            ERR_clear_error();
            const int ret = call();
            const int code = SSL_get_error(a.conn->ssl(), ret);
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                const auto what = code == SSL_ERROR_WANT_READ ? stream_descriptor::wait_read
                                                              : stream_descriptor::wait_write;
                if (!co_await a.ready(what)) co_return TlsStep::WouldBlock;
                continue;
            }
            co_return classify_tls_result(a.conn->ssl(), ret);
        }
    };

    a.arm(start + kHandshakeBudget, may_cut);
    const TlsStep shaken = co_await exchange([&a] { return SSL_do_handshake(a.conn->ssl()); });
    a.disarm();
    switch (shaken) {
        case TlsStep::Done: break;
        case TlsStep::PeerClosed:
        case TlsStep::Reset: co_return verdict(VerdictCode::Reset);
        default:
            if (a.cut_is_limit && a.expired) co_return std::nullopt;
            co_return verdict(VerdictCode::Timeout);
    }
    if (!a.verifier.matched->load()) co_return verdict(VerdictCode::Realcert);

    // The page request: written, then read until 64 bytes, the end, an error or its deadline.
    a.arm(ProbeClock::now() + kRequestBudget, may_cut);
    const std::string request = probe_get_request(node.sni);
    uint64_t total = 0;
    size_t written = 0;
    bool write_ok = true;
    while (written < request.size()) {
        size_t n = 0;
        const TlsStep w = co_await exchange([&] {
            return SSL_write_ex(a.conn->ssl(), request.data() + written, request.size() - written, &n);
        });
        if (w != TlsStep::Done) {
            write_ok = false;
            break;
        }
        written += n;
    }
    while (write_ok && total < kScanEnoughBytes) {
        size_t n = 0;
        const TlsStep r = co_await exchange(
            [&] { return SSL_read_ex(a.conn->ssl(), scan.read_buf, sizeof scan.read_buf, &n); });
        if (r != TlsStep::Done) break;
        total += n;
    }
    const bool request_cut = a.cut_is_limit && a.expired;
    a.disarm();
    if (total < kScanEnoughBytes) {
        if (request_cut) co_return std::nullopt;
        co_return verdict(VerdictCode::HandshakeOnly);
    }
    const auto took = std::chrono::duration_cast<milliseconds>(ProbeClock::now() - start);
    co_return Scanned{std::move(key), ProbeVerdict::ok(static_cast<ProbeMs>(took.count()))};
}

void begin_more(Scan& scan);

asio::awaitable<void> run_attempt(Scan& scan, size_t i) {
    // The first open_cap endpoints are checked exactly as they would be on their own; the rest
    // take the place of one that has finished, but only within the scan's budget.
    const bool may_cut = i >= scan.open_cap;
    {
        Attempt a(scan);
        try {
            scan.slots[i] = co_await check(a, scan.nodes[i], may_cut);
        } catch (...) {
            // a check that fails leaves its node without a result
        }
    }
    --scan.running;
    begin_more(scan);
}

void begin_more(Scan& scan) {
    while (scan.running < scan.open_cap && scan.next < scan.nodes.size()) {
        const size_t i = scan.next++;
        if (i >= scan.open_cap && time_is_up(scan.cut)) {
            scan.next = scan.nodes.size();
            break;
        }
        ++scan.running;
        scan.peak = std::max(scan.peak, scan.running);
        asio::co_spawn(scan.io, run_attempt(scan, i), asio::detached);
    }
}

// The lookup threads: each takes names from the queue and posts the answer back to the loop.
void look_up_names(Scan& scan) {
    for (;;) {
        std::string name;
        uint16_t port = 0;
        {
            std::lock_guard lk(scan.queue_mu);
            if (scan.queue.empty()) return;
            std::tie(name, port) = std::move(scan.queue.back());
            scan.queue.pop_back();
        }
        std::optional<uint32_t> address;
        try {
            if (auto a = scan.resolver.lookup(name, port)) address = *a;
        } catch (...) {
        }
        asio::post(scan.io, [&scan, name, address] {
            auto& entry = scan.lookups[name];
            entry.address = address;
            entry.done = true;
            auto waiting = std::move(entry.waiting);
            for (auto& resume : waiting) resume();
        });
    }
}

}  // namespace

std::pair<std::string, ProbeVerdict> scan_endpoint(const config::PreflightNode& node,
                                                   const config::Resolver& resolver) {
    auto scanned = scan_nodes({node}, resolver);
    if (scanned.results.empty()) return {node.endpoint_key(), of(VerdictCode::Timeout)};
    return {node.endpoint_key(), scanned.results.begin()->second};
}

size_t scan_open_cap() {
    rlimit lim{};
    size_t cap = kScanOpenMax;
    // Half the descriptors the process may hold stay for everything else it does.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        cap = std::min<size_t>(cap, static_cast<size_t>(lim.rlim_cur / 2));
    return std::max(cap, kScanPool);
}

ScanOutcome scan_nodes(const std::vector<config::PreflightNode>& nodes,
                       const config::Resolver& resolver, size_t open_cap) {
    ScanOutcome out;
    if (nodes.empty()) return out;
    Scan scan(nodes, resolver, open_cap ? open_cap : scan_open_cap());
    ContextOwner context{new_probe_tls_context(scan_verify_connection, nullptr)};
    scan.ctx = context.ctx;
    SigpipeGuard no_sigpipe;  // OpenSSL writes with write(2) on this thread

    // Every name is looked up once, by at most kLookupThreads threads beside the loop.
    for (const auto& node : nodes) {
        if (config::is_ip_literal(node.host) || scan.lookups.count(node.host)) continue;
        scan.lookups[node.host];
        scan.queue.emplace_back(node.host, node.port);
    }
    std::reverse(scan.queue.begin(), scan.queue.end());  // taken from the back: list order
    auto work = asio::make_work_guard(scan.io);
    std::vector<std::thread> lookups;
    const size_t threads = std::min(scan.queue.size(), kLookupThreads);
    for (size_t t = 0; t < threads; ++t) {
        try {
            lookups.emplace_back([&scan] { look_up_names(scan); });
        } catch (...) {
            // fewer lookup threads: the others take their share
        }
    }
    if (lookups.empty() && !scan.queue.empty()) look_up_names(scan);  // posts run below
    begin_more(scan);
    // The loop runs until every attempt has ended and every lookup has answered.
    size_t joined = 0;
    while (scan.running > 0 || joined < lookups.size()) {
        if (scan.running == 0) {
            for (; joined < lookups.size(); ++joined) lookups[joined].join();
            scan.io.poll();
            continue;
        }
        scan.io.run_one();
    }
    work.reset();
    scan.io.poll();
    out.peak_open = scan.peak;
    // In list order, so a later result for the same key replaces an earlier one.
    for (auto& slot : scan.slots) {
        if (slot) out.results.insert_or_assign(std::move(slot->first), slot->second);
    }
    return out;
}

PreflightResults preflight_nodes(const std::vector<config::PreflightNode>& nodes,
                                 const config::Resolver& resolver) {
    return scan_nodes(nodes, resolver).results;
}

}  // namespace pelbux::ladder
