/*
 * Builds OpenSSL client contexts and connections for the probes and runs handshakes and writes
 * against an absolute deadline. A context comes either from one shared instance or from a new one
 * carrying a caller's callback; a connection joins it to an already connected socket, and then the
 * handshake and the writes follow. The results of SSL calls go through one classifier, which also
 * empties the thread's error queue for the next call. While OpenSSL may write to the socket,
 * SIGPIPE is held back in the calling thread.
 */
#include "commands/desktop_tun/ladder/probe_tls.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>

#include <pthread.h>

#include <cerrno>
#include <mutex>

#include "commands/desktop_tun/config/resolve.hpp"

namespace pelbux::ladder {
namespace {

int accept_any(X509_STORE_CTX*, void*) { return 1; }

struct Callback {
    CertificateCallback verify;
    void* arg;
};

// OpenSSL hands the verifier one pointer; the scan's callback and its argument travel in it.
int run_callback(X509_STORE_CTX* store, void* arg) {
    const auto* cb = static_cast<const Callback*>(arg);
    cb->verify(store, cb->arg);
    return 1;
}

SSL_CTX* new_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    // Set here, so a system-wide OpenSSL configuration never narrows or widens the probes.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // With the cache off and tickets declined, no session is kept for reuse, so each connection
    // negotiates from the start.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

// A name with a colon is an IPv6 literal and is not matched here; valid_server_name then rejects
// it, since the colon is not a name character.
bool is_ipv4_literal(std::string_view name) {
    return config::is_ip_literal(name) && name.find(':') == std::string_view::npos;
}

}  // namespace

SSL_CTX* probe_tls_config() {
    static std::once_flag once;
    static SSL_CTX* ctx = nullptr;  // deliberately leaked: probe threads may outlive exit's start
    // Creation is tried once, under the lock of call_once, so threads may call this at the same
    // time. If it fails, later calls also return null, which TlsConnection::client turns into an
    // empty connection.
    std::call_once(once, [] {
        ctx = new_context();
        if (ctx) SSL_CTX_set_cert_verify_callback(ctx, accept_any, nullptr);
    });
    return ctx;
}

// The result belongs to the caller and must be released with free_probe_tls_context; a plain
// SSL_CTX_free would leak the callback record.
SSL_CTX* new_probe_tls_context(CertificateCallback verify, void* arg) {
    SSL_CTX* ctx = new_context();
    if (!ctx) return nullptr;
    // The callback record lives in the context's app data and goes with it.
    auto* cb = new Callback{verify, arg};
    SSL_CTX_set_app_data(ctx, cb);
    SSL_CTX_set_cert_verify_callback(ctx, run_callback, cb);
    return ctx;
}

void free_probe_tls_context(SSL_CTX* ctx) {
    if (!ctx) return;
    // The record must be fetched while the context still exists. The shared context of
    // probe_tls_config must not come here, as other threads may still hold its pointer.
    delete static_cast<Callback*>(SSL_CTX_get_app_data(ctx));
    SSL_CTX_free(ctx);
}

// Accepts an IPv4 literal or a dotted name of at most 253 characters with labels of 1 to 63.
// Underscores pass, but a hyphen at either end of a label does not.
bool valid_server_name(std::string_view name) {
    if (is_ipv4_literal(name)) return true;
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        const std::string_view label =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Empty labels are refused, so "a..b" fails in the middle and "host." fails on the empty
        // label after its last dot.
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!name_char(c)) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

TlsStep classify_tls_result(SSL* ssl, int ret) {
    // Saved first, because the calls that follow may change errno and the syscall branch depends
    // on it.
    const int saved_errno = errno;
    const int code = SSL_get_error(ssl, ret);
    TlsStep step = TlsStep::Failed;
    switch (code) {
        case SSL_ERROR_NONE: step = TlsStep::Done; break;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: step = TlsStep::WouldBlock; break;
        case SSL_ERROR_ZERO_RETURN: step = TlsStep::PeerClosed; break;
        case SSL_ERROR_SYSCALL:
            if (saved_errno == ECONNREFUSED || saved_errno == ECONNRESET ||
                saved_errno == ECONNABORTED || saved_errno == EPIPE) {
                step = TlsStep::Reset;
            } else if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK ||
                       saved_errno == ETIMEDOUT) {
                // On a blocking socket an expired SO_RCVTIMEO or SO_SNDTIMEO appears as EAGAIN, so
                // a time-out is reported as WouldBlock rather than as a failure.
                step = TlsStep::WouldBlock;
            } else if (saved_errno == 0 && ERR_peek_error() == 0) {
                step = TlsStep::PeerClosed;  // end of stream without a close notify
            }
            break;
        case SSL_ERROR_SSL:
            // OpenSSL 3 reports a stream that ends without a close notify as a protocol error;
            // this gives it the same PeerClosed result as the errno 0 case above.
            if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                step = TlsStep::PeerClosed;
            break;
        default: break;
    }
    // SSL_get_error also looks at the thread's error queue, so an entry left here could distort
    // the result of the next call.
    ERR_clear_error();
    return step;
}

TlsConnection::~TlsConnection() {
    // The body runs before the members are destroyed, so the SSL object goes while its descriptor
    // is still open. SSL_set_fd does not take ownership; the Socket member does the closing.
    if (ssl_) SSL_free(ssl_);
}

// Each failure returns an empty connection, which tls_handshake answers with Failed; the socket
// passed in is then closed with its parameter. No bytes are sent yet.
TlsConnection TlsConnection::client(SSL_CTX* ctx, Socket socket, std::string_view server_name) {
    TlsConnection conn;
    if (!ctx || !socket || !valid_server_name(server_name)) return conn;
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return conn;
    if (SSL_set_fd(ssl, socket.get()) != 1) {
        SSL_free(ssl);
        return conn;
    }
    // The server name extension carries host names only, so an IPv4 literal is left out of it.
    if (!is_ipv4_literal(server_name)) {
        const std::string name(server_name);
        if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
            SSL_free(ssl);
            return conn;
        }
    }
    SSL_set_connect_state(ssl);
    conn.ssl_ = ssl;
    conn.socket_ = std::move(socket);
    return conn;
}

// OpenSSL writes to the socket without MSG_NOSIGNAL, so a closed peer could raise SIGPIPE and end
// the process. The guard blocks the signal in this thread for its lifetime.
SigpipeGuard::SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // Remembers a SIGPIPE that was already waiting, so the destructor does not swallow a signal
    // this guard did not cause.
    if (sigpending(&pending) == 0) was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

SigpipeGuard::~SigpipeGuard() {
    if (!was_pending_) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec none{0, 0};
        // Removes the pending signal without waiting. This has to come before the mask is
        // restored, or the signal would be delivered at that moment.
        while (sigtimedwait(&pipe, nullptr, &none) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool tls_write_all(SSL* ssl, std::string_view data, Deadline deadline) {
    const SigpipeGuard guard;
    const int fd = SSL_get_fd(ssl);
    size_t sent = 0;
    while (sent < data.size()) {
        const milliseconds left = time_left(deadline);
        if (left.count() <= 0) return false;
        set_write_timeout(fd, left);
        ERR_clear_error();
        const int n = SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent));
        // Any failure ends the write, a time-out included. The classifier is called only to empty
        // the error queue, and the caller learns just that not everything was sent.
        if (n <= 0) {
            (void)classify_tls_result(ssl, n);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

TlsStep tls_handshake(TlsConnection& conn, Deadline deadline) {
    if (!conn) return TlsStep::Failed;
    const SigpipeGuard guard;
    const int fd = conn.fd();
    // The exchanges run on a non-blocking socket and wait in poll for the time left, so a peer
    // that trickles bytes cannot stretch the handshake past the deadline.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    TlsStep result = TlsStep::Failed;
    for (;;) {
        const milliseconds left = time_left(deadline);
        if (left.count() <= 0) {
            // Here WouldBlock tells the caller that the deadline passed, not that it should simply
            // call again.
            result = TlsStep::WouldBlock;
            break;
        }
        ERR_clear_error();
        // The classifier takes errno 0 as the end of the stream, so a value left over from an
        // earlier call would hide a closed connection.
        errno = 0;
        const int ret = SSL_do_handshake(conn.ssl());
        // The handshake may need to send or to receive next; waiting for the wrong direction could
        // sleep until the deadline or spin.
        const bool wants_write = SSL_want_write(conn.ssl());
        const TlsStep step = classify_tls_result(conn.ssl(), ret);
        if (step != TlsStep::WouldBlock) {
            result = step;
            break;
        }
        pollfd p{fd, static_cast<short>(wants_write ? POLLOUT : POLLIN), 0};
        // If the time has just run out, poll returns at once and the check at the top of the loop
        // ends the handshake. A wait interrupted by a signal goes round again in the same way.
        const int n = ::poll(&p, 1, static_cast<int>(time_left(deadline).count()));
        if (n < 0 && errno != EINTR) {
            result = TlsStep::Failed;
            break;
        }
    }
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The way out of the loop always passes through the return to blocking mode, which
    // tls_write_all needs for its socket time-out to work.
    return result;
}

}  // namespace pelbux::ladder
