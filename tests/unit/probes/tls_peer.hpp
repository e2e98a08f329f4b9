// Certificates made at test time with the openssl program, and an in-test TLS server over a
// loopback peer.
#pragma once
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "loopback_peer.hpp"

namespace pelbux::ladder::testing {

struct TestCert {
    std::string cert_pem;
    std::string key_pem;
    std::string der;  // the certificate's DER bytes
};

// A file that cannot be opened gives an empty string and no error, so a missing output of the
// openssl program would show up later as an empty field. Binary mode matters for the DER file,
// whose bytes must arrive unchanged.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A self-signed certificate with subject CN `cn` and, when `san` is not empty, the
// subjectAltName extension `san` (for example "DNS:node.example").
inline TestCert make_cert(const std::string& cn, const std::string& san) {
    // The process id keeps test programs that run at the same time apart, and the counter keeps
    // the calls within one process apart, so no two certificates share a directory.
    static int counter = 0;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("pelbux-probe-cert-" + std::to_string(::getpid()) + "-" +
                      std::to_string(counter++));
    std::filesystem::create_directories(dir);
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string(),
                      der = (dir / "cert.der").string();
    // Because of -nodes the key is written unencrypted, and server_context can read it without a
    // passphrase.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-days 2 -subj '/CN=" + cn + "' -keyout " + key + " -out " + cert;
    if (!san.empty()) cmd += " -addext 'subjectAltName=" + san + "'";
    // The && makes the final status cover both programs: the DER conversion runs after a
    // successful first step, and a failure of either one throws below.
    cmd += " 2>/dev/null && openssl x509 -in " + cert + " -outform DER -out " + der;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed: " + cmd);
    // The contents are read into memory before the directory goes away, so the result does not
    // depend on the files.
    TestCert out{slurp(cert), slurp(key), slurp(der)};
    std::filesystem::remove_all(dir);
    return out;
}

// The caller owns the returned context and releases it with SSL_CTX_free.
inline SSL_CTX* server_context(const TestCert& c) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // A memory BIO reads the caller's bytes in place without copying them, so `c` has to outlive
    // both BIOs; they are freed before the return.
    BIO* cb = BIO_new_mem_buf(c.cert_pem.data(), static_cast<int>(c.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(c.key_pem.data(), static_cast<int>(c.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, k);
    // The context holds its own references to the certificate and the key, so the local ones are
    // dropped here.
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    return ctx;
}

// A TLS server: handshake, then `serve(ssl)` (it may read the request and answer).
class TlsPeer {
  public:
    using Serve = std::function<void(SSL*)>;
    // The peer's callback captures the raw context pointer, which works because ctx_ is declared,
    // and so initialised, before peer_.
    TlsPeer(const TestCert& cert, Serve serve)
        : ctx_(server_context(cert)),
          peer_([ctx = ctx_, serve](int fd, std::string& sni) {
              SSL* ssl = SSL_new(ctx);
              // SSL_set_fd leaves the descriptor open on SSL_free, so closing it is not this
              // callback's job.
              SSL_set_fd(ssl, fd);
              if (SSL_accept(ssl) == 1) {
                  // The name is null when the client sent no SNI; `sni` then keeps the value it
                  // came with.
                  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
                      sni = name;
                  serve(ssl);
                  // A single call sends the close_notify alert and does not wait for the client's.
                  SSL_shutdown(ssl);
              }
              SSL_free(ssl);
              // OpenSSL keeps its error queue per thread, and an entry left by a failed handshake
              // could be mistaken for the error of a later connection on this thread.
              ERR_clear_error();
              return true;
          }) {}
    ~TlsPeer() = default;
    uint16_t port() const { return peer_.port(); }
    std::vector<std::string> snis() { return peer_.recorded(); }

  private:
    struct CtxOwner {
        SSL_CTX* ctx;
        ~CtxOwner() { SSL_CTX_free(ctx); }
    };
    SSL_CTX* ctx_;
    // Members are destroyed in reverse order: peer_ goes first and the context is freed after it.
    // Moving this member below peer_ would free the context while the peer still exists.
    CtxOwner owner_{ctx_};
    LoopbackPeer peer_;
};

// Reads the request head, then writes `n` bytes of page.
inline TlsPeer::Serve page_of(size_t n) {
    // Reading byte by byte stops exactly at the blank line that ends the head; a closed or failed
    // connection ends the loop as well. The page is bare bytes with no status line or headers, and
    // with `n` of 0 nothing is written at all.
    return [n](SSL* ssl) {
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && SSL_read(ssl, &c, 1) == 1) head += c;
        const std::string body(n, 'p');
        if (n) SSL_write(ssl, body.data(), static_cast<int>(n));
    };
}

}  // namespace pelbux::ladder::testing
