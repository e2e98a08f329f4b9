#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <thread>

#include "commands/desktop_tun/ladder/preflight_scan.hpp"
#include "commands/desktop_tun/ladder/probes.hpp"
#include "tls_peer.hpp"

namespace pelbux::ladder {
namespace {

using testing::LoopbackPeer;
using testing::TestCert;
using testing::TlsPeer;
using namespace std::chrono_literals;

// Names used below resolve to the loopback address, so the SNI can be any DNS name.
const config::TableResolver& resolver() {
    static const config::TableResolver r({{"node.test", 0x7f000001u}, {"gone.test", std::nullopt}});
    return r;
}

std::string verdict_text(const ProbeVerdict& v) {
    return v.is_ok() ? "Ok" : std::string(verdict_name(v.code));
}

std::string scan(uint16_t port, const std::string& sni, const std::string& host = "127.0.0.1") {
    const auto [key, verdict] = scan_endpoint({host, sni, port}, resolver());
    EXPECT_EQ(key, host + ":" + std::to_string(port) + "@" + sni);
    return verdict_text(verdict);
}

struct Certs {
    TestCert node = testing::make_cert("node.example", "DNS:node.example");
    TestCert wildcard = testing::make_cert("wild", "DNS:*.example");
    TestCert xnode = testing::make_cert("xnode.example", "DNS:xnode.example");
    TestCert longer = testing::make_cert("node.example.org", "DNS:node.example.org");
    TestCert cn_only = testing::make_cert("node.example", "");
    TestCert foreign = testing::make_cert("other.test", "DNS:other.test,DNS:www.other.test");
};
const Certs& certs() {
    static const Certs c;
    return c;
}

TEST(CertificateNames, ParsedAndByteRulesOnRealCertificates) {
    struct Case {
        const char* name;
        const TestCert& cert;
        std::string expected;
        bool named;
    };
    const Certs& c = certs();
    const std::vector<Case> cases = {
        // The single SAN and CN of an ordinary certificate: the DER bytes around the name are its
        // length and the next element's tag, which the byte search alone misreads.
        {"plain", c.node, "node.example", true},
        {"capitals and blanks", c.node, "  NODE.Example\t", true},
        {"wildcard parent", c.wildcard, "node.example", true},
        {"wildcard for a deeper name", c.wildcard, "a.node.example", false},
        {"prefix in a longer label", c.xnode, "node.example", false},
        {"longer name", c.longer, "node.example", false},
        {"CN without SAN", c.cn_only, "node.example", true},
        {"foreign", c.foreign, "node.example", false},
        {"second SAN", c.foreign, "www.other.test", true},
        {"no dot", c.node, "node", false},
        {"ends in its only dot", c.node, "example.", false},
        {"two bytes never count", c.node, "no", false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(certificate_names(k.cert.der, k.expected), k.named) << k.name;
}

TEST(CertificateNames, ByteRuleBoundaries) {
    // Raw bytes stand in for a certificate that the parser cannot read: only the byte rule runs.
    const std::vector<std::tuple<std::string, std::string, bool>> table = {
        {std::string("\x82\x0cnode.example\x30", 15), "node.example", false},
        {std::string("\x00node.example\x00", 14), "node.example", true},
        {"=node.example", "node.example", true},
        {"node.example", "node.example", true},
        {"xnode.example", "node.example", false},
        {"node.example.org", "node.example", false},
        {"-node.example", "node.example", false},
        {" *.example ", "node.example", true},
        {" *.example ", "node", false},
        {"ab", "ab", false},
    };
    for (const auto& [bytes, expected, named] : table)
        EXPECT_EQ(certificate_names(bytes, expected), named) << bytes << " / " << expected;
}

TEST(ScanVerifier, DebugTextAndTheSharedFlag) {
    ScanVerifier v{"node.example"};
    EXPECT_EQ(v.debug_text(), "ScanVerifier { expected: \"node.example\", matched: false }");
    ScanVerifier copy = v;
    copy.verify(certs().node.der);
    EXPECT_EQ(v.debug_text(), "ScanVerifier { expected: \"node.example\", matched: true }");
    EXPECT_EQ(AnyCertificate::debug_name, "AnyCertificate");
}

TEST(ValidServerName, DnsNamesAndIpv4Literals) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"node.example", true},
        {"a_b.example", true},
        {"x", true},
        {"203.0.113.7", true},
        {std::string(63, 'a') + ".example", true},
        {std::string(64, 'a') + ".example", false},
        {"-node.example", false},
        {"node-.example", false},
        {"node..example", false},
        {"node.example.", false},
        {"", false},
        {"no de.example", false},
        {"::1", false},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd'),
         true},  // 253 bytes
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(62, 'd'),
         false},
    };
    for (const auto& [name, valid] : table) EXPECT_EQ(valid_server_name(name), valid) << name;
}

TEST(ScanEndpoint, VerdictsAgainstARealTlsServer) {
    const Certs& c = certs();
    struct Case {
        const char* name;
        const TestCert& cert;
        size_t page;
        std::string sni;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"names the SNI, full page", c.node, 200, "node.example", "Ok"},
        {"SNI in capitals", c.node, 200, "NODE.example", "Ok"},
        {"wildcard", c.wildcard, 64, "node.example", "Ok"},
        {"63 bytes", c.node, 63, "node.example", "HandshakeOnly"},
        {"nothing after the handshake", c.node, 0, "node.example", "HandshakeOnly"},
        {"foreign certificate", c.foreign, 200, "node.example", "Realcert"},
        {"longer name", c.longer, 200, "node.example", "Realcert"},
    };
    for (const Case& k : cases) {
        TlsPeer peer(k.cert, testing::page_of(k.page));
        EXPECT_EQ(scan(peer.port(), k.sni), k.verdict) << k.name;
        const auto snis = peer.snis();
        ASSERT_EQ(snis.size(), 1u) << k.name;
        EXPECT_EQ(snis[0], k.sni) << k.name;
    }
}

TEST(ScanEndpoint, ConnectionFaults) {
    // Closed during the handshake, and reset during it: Reset.
    LoopbackPeer closes([](int fd, std::string&) {
        testing::read_n(fd, 10);
        return true;
    });
    EXPECT_EQ(scan(closes.port(), "node.example"), "Reset");
    LoopbackPeer resets([](int fd, std::string&) {
        testing::read_n(fd, 10);
        testing::reset_close(fd);
        return false;
    });
    EXPECT_EQ(scan(resets.port(), "node.example"), "Reset");
    // Garbage instead of a server hello: a TLS error, Timeout.
    LoopbackPeer garbage([](int fd, std::string&) {
        testing::read_n(fd, 10);
        testing::send_text(fd, std::string(64, 'G'));
        testing::stay_silent(fd);
        return true;
    });
    EXPECT_EQ(scan(garbage.port(), "node.example"), "Timeout");

    uint16_t closed_port;
    {
        LoopbackPeer gone([](int, std::string&) { return true; });
        closed_port = gone.port();
    }
    EXPECT_EQ(scan(closed_port, "node.example"), "Reset");  // refused
    EXPECT_EQ(scan(closed_port, "node.example", "gone.test"), "Timeout");  // no name
    EXPECT_EQ(scan(closed_port, "bad sni.example"), "Reset");  // refused before the name counts

    TlsPeer by_name(certs().node, testing::page_of(100));
    EXPECT_EQ(scan(by_name.port(), "node.example", "node.test"), "Ok");
    EXPECT_EQ(scan(by_name.port(), "-bad.example"), "Timeout");  // not a valid server name
}

// A peer that accepts and never answers the client hello: Timeout, no sooner than 4 s after
// the scan's start and not much later.
TEST(ScanEndpoint, ASilentPeerTimesOutAtTheHandshakeDeadline) {
    LoopbackPeer silent([](int fd, std::string&) {
        testing::stay_silent(fd);
        return true;
    });
    const auto start = ProbeClock::now();
    EXPECT_EQ(scan(silent.port(), "node.example"), "Timeout");
    const auto took = ProbeClock::now() - start;
    EXPECT_GE(took, 4s);
    EXPECT_LE(took, 5s);
}

TEST(PreflightNodes, OneResultPerEndpointKey) {
    EXPECT_TRUE(preflight_nodes({}, resolver()).empty());
    TlsPeer ok(certs().node, testing::page_of(100));
    TlsPeer substitutes(certs().foreign, testing::page_of(100));
    const std::vector<config::PreflightNode> nodes = {
        {"127.0.0.1", "node.example", ok.port()},
        {"127.0.0.1", "node.example", substitutes.port()},
        {"gone.test", "node.example", 443},
        {"127.0.0.1", "node.example", ok.port()},  // the same key again
    };
    const PreflightResults r = preflight_nodes(nodes, resolver());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r.at("127.0.0.1:" + std::to_string(ok.port()) + "@node.example").is_ok());
    EXPECT_EQ(r.at("127.0.0.1:" + std::to_string(substitutes.port()) + "@node.example").code,
              VerdictCode::Realcert);
    EXPECT_EQ(r.at("gone.test:443@node.example").code, VerdictCode::Timeout);
}

// A resolver that notes how many lookups, and so how many scans, run at once, and how many
// threads the process has meanwhile; each lookup waits a little so that the scans overlap.
class CountingResolver final : public config::Resolver {
  public:
    config::ResolveResult lookup(std::string_view, uint16_t) const override {
        const int now = ++in_flight_;
        for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
        }
        const size_t threads = thread_count();
        for (size_t seen = most_threads_.load();
             threads > seen && !most_threads_.compare_exchange_weak(seen, threads);) {
        }
        std::this_thread::sleep_for(20ms);
        --in_flight_;
        return 0x7f000001u;
    }
    int most() const { return most_; }
    size_t most_threads() const { return most_threads_; }
    static size_t thread_count() {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                 std::filesystem::directory_iterator()));
    }

  private:
    mutable std::atomic<int> in_flight_{0};
    mutable std::atomic<int> most_{0};
    mutable std::atomic<size_t> most_threads_{0};
};

// 300 named endpoints: every one gets its verdict, while the names are looked up by a few
// threads beside the scan's loop and no endpoint has a thread of its own.
TEST(PreflightNodes, ALongListScansAtOnceWithAFewLookupThreads) {
    const uint16_t refused = testing::closed_port();
    std::vector<config::PreflightNode> nodes;
    for (int i = 0; i < 300; ++i) nodes.push_back({"n" + std::to_string(i) + ".test", "node.example", refused});
    const CountingResolver counting;
    const size_t threads_before = CountingResolver::thread_count();
    const PreflightResults r = preflight_nodes(nodes, counting);
    ASSERT_EQ(r.size(), nodes.size());
    for (const auto& [key, v] : r) EXPECT_EQ(v.code, VerdictCode::Reset) << key;
    EXPECT_LE(counting.most(), static_cast<int>(kLookupThreads));
    EXPECT_LE(counting.most_threads(), threads_before + kLookupThreads);
}

// More silent endpoints than the open cap: the first ones time out at their own 4 s; those that
// start after them are cut off by the scan's 7 s budget and get no entry instead of a false
// Timeout. Silent endpoints past a cap of 32 each take 4 s, so the eight left over wait.
TEST(PreflightNodes, EndpointsPastTheCapStayInsideTheBudget) {
    LoopbackPeer silent([](int fd, std::string&) {
        testing::stay_silent(fd);
        return true;
    });
    std::vector<config::PreflightNode> nodes;
    for (size_t i = 0; i < kScanPool + 8; ++i)
        nodes.push_back({"127.0.0.1", "n" + std::to_string(i) + ".example", silent.port()});
    const ScanOutcome out = scan_nodes(nodes, resolver(), kScanPool);
    const PreflightResults& r = out.results;
    EXPECT_EQ(out.peak_open, kScanPool);
    EXPECT_EQ(r.size(), kScanPool);
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto found = r.find(nodes[i].endpoint_key());
        if (i < kScanPool) {
            ASSERT_NE(found, r.end()) << i;
            EXPECT_EQ(found->second.code, VerdictCode::Timeout) << i;
        } else {
            EXPECT_EQ(found, r.end()) << i;
        }
    }
}

// keep_alive_get over a connection made with the process's probe configuration.
KeepAliveResult keep_alive_against(TlsPeer::Serve serve) {
    TlsPeer peer(certs().foreign, std::move(serve));
    auto connected = connect_ipv4(INADDR_LOOPBACK, peer.port(), 1000ms);
    TlsConnection conn =
        TlsConnection::client(probe_tls_config(), std::move(connected.socket), "node.example");
    EXPECT_EQ(tls_handshake(conn, ProbeClock::now() + 3s), TlsStep::Done);
    return keep_alive_get(conn.ssl(), "node.example", ProbeClock::now() + 3s);
}

TEST(KeepAliveGet, StopsAtEnoughBytesOrTheEnd) {
    // Reads the eight pipelined requests first, so the close is a clean one.
    auto serve = [](size_t n) {
        return [n](SSL* ssl) {
            std::string got;
            char buf[4096];
            auto requests = [&got] {
                size_t n = 0;
                for (size_t at = got.find("\r\n\r\n"); at != std::string::npos;
                     at = got.find("\r\n\r\n", at + 1))
                    ++n;
                return n;
            };
            while (requests() < 8) {
                const int r = SSL_read(ssl, buf, sizeof buf);
                if (r <= 0) break;
                got.append(buf, static_cast<size_t>(r));
            }
            const std::string body(n, 'k');
            for (size_t off = 0; off < n; off += 3000)
                SSL_write(ssl, body.data() + off, static_cast<int>(std::min<size_t>(3000, n - off)));
        };
    };
    const KeepAliveResult closes = keep_alive_against(serve(10000));
    EXPECT_EQ(closes.bytes, 10000u);
    EXPECT_TRUE(closes.ended_early);
    const KeepAliveResult streams = keep_alive_against(serve(20000));
    EXPECT_GE(streams.bytes, 16384u);
    EXPECT_LT(streams.bytes, 20000u);
    EXPECT_FALSE(streams.ended_early);
}

}  // namespace
}  // namespace pelbux::ladder
