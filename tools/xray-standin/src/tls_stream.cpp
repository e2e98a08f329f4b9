/*
 * Performs a TLS client handshake on a socket and then gives the caller one end of a local socket
 * pair in place of the encrypted connection. The handshake runs on the blocking socket under send
 * and receive timeouts. Afterwards a detached thread runs pump, which switches the socket to
 * non-blocking mode and copies both ways between TLS and the other end of the pair. From that
 * point the thread owns the SSL object and both of its descriptors, and releases them when it
 * ends.
 */
#include "tls_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/text.hpp"
#include "net.hpp"

namespace pelbux::standin {
namespace {

SSL_CTX* client_ctx() {
    // Built on first use and shared by all connections; C++ guarantees that concurrent first
    // callers initialise it once.
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return ctx;
}

std::string ssl_error_text(SSL* ssl, int ret, int saved_errno) {
    int e = SSL_get_error(ssl, ret);
    if (e == SSL_ERROR_SYSCALL) {
        if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return "i/o timeout";
        if (saved_errno == 0) return "EOF";
        return (saved_errno == ECONNRESET ? "read: " : "") + errno_text(saved_errno);
    }
    if (e == SSL_ERROR_ZERO_RETURN) return "EOF";
    unsigned long code = ERR_get_error();
    // This text remains when OpenSSL's error queue is empty.
    char buf[256] = "tls: handshake failure";
    if (code) ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Writes all of data to the TLS stream over a non-blocking socket.
bool ssl_write_all(SSL* ssl, int fd, const char* data, size_t size) {
    while (size > 0) {
        int n = SSL_write(ssl, data, static_cast<int>(size));
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        int e = SSL_get_error(ssl, n);
        // On either of these results data and size stay unchanged, because OpenSSL expects the
        // same write to be repeated. A write can also wait for input, when the protocol must read
        // first.
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
        pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        if (::poll(&p, 1, 30000) <= 0) return false;
    }
    return true;
}

void pump(SSL* ssl, int fd, int plain) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool tls_open = true, plain_open = true;
    char buf[16384];
    while (tls_open || plain_open) {
        // Bytes OpenSSL has already decrypted are invisible to poll, which could then sleep with
        // data at hand. When there are some, poll is skipped and the zeroed revents leave the
        // plain side for the next round.
        bool pending = tls_open && SSL_pending(ssl) > 0;
        // poll ignores a negative descriptor, which is how a finished direction is left out.
        pollfd p[2] = {{tls_open ? fd : -1, POLLIN, 0}, {plain_open ? plain : -1, POLLIN, 0}};
        if (!pending) {
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
        }
        if (tls_open && (pending || (p[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
            while (true) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n > 0) {
                    if (!write_all(plain, buf, static_cast<size_t>(n))) tls_open = plain_open = false;
                    continue;
                }
                int e = SSL_get_error(ssl, n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
                tls_open = false;
                ::shutdown(plain, SHUT_WR);
                break;
            }
        }
        if (plain_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(plain, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                if (!ssl_write_all(ssl, fd, buf, static_cast<size_t>(n))) tls_open = plain_open = false;
            } else {
                // The end of the plain side closes only the sending direction. tls_open stays set,
                // so what the server still sends is delivered until it ends too.
                plain_open = false;
                SSL_shutdown(ssl);
                ::shutdown(fd, SHUT_WR);
            }
        }
    }
    // SSL_set_fd does not make the SSL object own the socket, so the descriptor is closed
    // separately.
    SSL_free(ssl);
    ::close(fd);
    ::close(plain);
}

}  // namespace

Result<int, std::string> tls_client(int fd, const std::string& server_name, int timeout_ms) {
    // 1500 ms becomes 1 s and 500000 µs; 0 would mean no limit.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(client_ctx());
    SSL_set_fd(ssl, fd);
    // SNI carries host names, not address literals, so an IPv4 server name is left out.
    if (!server_name.empty() && !text::parse_ipv4(server_name)) SSL_set_tlsext_host_name(ssl, server_name.c_str());
    // Cleared so that a leftover errno is not reported as the handshake's cause; ssl_error_text
    // reads zero as EOF.
    errno = 0;
    int r = SSL_connect(ssl);
    if (r != 1) {
        std::string err = ssl_error_text(ssl, r, errno);
        SSL_free(ssl);
        ::close(fd);
        // The queue belongs to the thread, and leftover entries would confuse SSL_get_error in its
        // next TLS call.
        ERR_clear_error();
        return unexpected(err);
    }
    // A zero timeout removes the limits, which were meant for the handshake alone.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        SSL_free(ssl);
        ::close(fd);
        return unexpected(std::string("socketpair: ") + text::os_error_text(errno));
    }
    std::thread([ssl, fd, p = pair[1]] { pump(ssl, fd, p); }).detach();
    return pair[0];
}

}  // namespace pelbux::standin
