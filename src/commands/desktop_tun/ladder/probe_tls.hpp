// The TLS client side of the probes. Entry servers are disguised and answer a foreign server
// name with that site's borrowed certificate, so probe TLS accepts any certificate and measures
// only time and bytes. Only the fixed probe requests travel over these contexts: nothing that
// carries credentials, tokens or user data may use them.
#pragma once
#include <openssl/ssl.h>
#include <signal.h>

#include <string>
#include <string_view>

#include "commands/desktop_tun/ladder/probe_socket.hpp"

namespace pelbux::ladder {

// The certificate verifier of the probe configuration: accepts every chain, name and validity
// period and records nothing.
struct AnyCertificate {
    static constexpr std::string_view debug_name = "AnyCertificate";
};

// The process-wide probe client configuration: built once on first use (thread-safe), read-only
// afterwards and never freed. TLS 1.2 to 1.3, no ALPN, no client certificate, no session reuse.
SSL_CTX* probe_tls_config();

// A fresh client context of the same shape whose certificate check is `verify(store, arg)`
// (it only looks; every certificate is accepted). Freed with free_probe_tls_context.
using CertificateCallback = void (*)(X509_STORE_CTX* store, void* arg);
SSL_CTX* new_probe_tls_context(CertificateCallback verify, void* arg);
void free_probe_tls_context(SSL_CTX* ctx);

// A DNS name of 1 to 253 bytes whose dot-separated labels have 1 to 63 bytes of letters, digits,
// "-" or "_" and neither begin nor end with "-", or an IPv4 literal.
bool valid_server_name(std::string_view name);

// What one OpenSSL call came to.
enum class TlsStep {
    Done,        // it succeeded
    WouldBlock,  // would block or timed out
    PeerClosed,  // the peer closed the connection (also an unexpected end of stream)
    Reset,       // refused, reset or aborted
    Failed,      // any other failure, TLS errors included
};
// Classifies the return value `ret` of an SSL_* call on `ssl`; clears the error queue.
TlsStep classify_tls_result(SSL* ssl, int ret);

// An owned client connection over an owned socket.
class TlsConnection {
  public:
    TlsConnection() = default;
    TlsConnection(TlsConnection&& o) noexcept : ssl_(o.ssl_), socket_(std::move(o.socket_)) {
        o.ssl_ = nullptr;
    }
    TlsConnection& operator=(TlsConnection&&) = delete;
    TlsConnection(const TlsConnection&) = delete;
    ~TlsConnection();

    // A client over the socket with `server_name` as SNI when it is a DNS name (an IPv4 literal
    // gets none); nullopt-like empty connection when the name is invalid or OpenSSL fails.
    static TlsConnection client(SSL_CTX* ctx, Socket socket, std::string_view server_name);

    SSL* ssl() const { return ssl_; }
    int fd() const { return socket_.get(); }
    explicit operator bool() const { return ssl_ != nullptr; }

  private:
    SSL* ssl_ = nullptr;
    Socket socket_;
};

// Blocks SIGPIPE on this thread while it lives: OpenSSL writes to its socket with write(2), and
// a peer that has gone would otherwise end the whole process. A SIGPIPE raised meanwhile is
// consumed.
class SigpipeGuard {
  public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t old_{};
    bool was_pending_ = false;
};

// Writes all bytes with SSL_write, the write time-out set to the time left before each call;
// false on any failure or when the deadline passes.
bool tls_write_all(SSL* ssl, std::string_view data, Deadline deadline);

// Runs the handshake until the deadline: before each exchange the time left is checked and the
// socket's read and write time-outs are set to it. Gives the step that ended it: Done, or
// WouldBlock when the deadline passed, or the failure.
TlsStep tls_handshake(TlsConnection& conn, Deadline deadline);

}  // namespace pelbux::ladder
