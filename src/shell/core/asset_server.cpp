/*
 * Turns a request path into a ready answer from a table of Brotli-compressed files. A call to
 * serve strips the path, looks up an entry, unpacks it and picks the MIME type; HTML also gets the
 * nonce and a policy built around it. Nothing is cached, so each call decodes its entry again and
 * leaves the server unchanged. The caller supplies the nonce, and fresh_nonce makes a suitable
 * one.
 */
#include "shell/core/asset_server.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "common/text.hpp"
#include "shell/core/csp.hpp"

namespace pelbux::shell {

std::string_view mime_for_path(std::string_view path) {
    // Only the last path segment is searched for a dot, so "/v1.2/LICENSE" has no extension and
    // falls to the octet-stream default.
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext = text::to_lower_ascii(name.substr(dot + 1));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"json", "application/json"},
        {"woff2", "font/woff2"},
        {"wasm", "application/wasm"},
    }};
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

Result<std::string, std::string> brotli_decode(std::string_view compressed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return unexpected(std::string("brotli: out of memory"));
    std::string out;
    size_t avail_in = compressed.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    std::array<uint8_t, 64 * 1024> buf{};
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each round offers the whole buffer again and appends only the part that was filled; the
    // decoder itself advances next_in and avail_in between rounds.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t avail_out = buf.size();
        uint8_t* next_out = buf.data();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    }
    // A finished stream with input left over also fails, as "trailing bytes".
    bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    // The error code lives in the decoder state, so the text is built before the state is
    // destroyed.
    std::string why = r == BROTLI_DECODER_RESULT_ERROR
                          ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st))
                          : (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT ? "truncated stream"
                                                                         : "trailing bytes");
    BrotliDecoderDestroyInstance(st);
    if (!ok) return unexpected("brotli: " + why);
    return out;
}

std::string fresh_nonce() {
    std::array<unsigned char, 16> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
    // 16 bytes encode to 24 characters, and EVP_EncodeBlock adds a terminating NUL, so at least 25
    // bytes are needed; n does not count the NUL.
    std::array<unsigned char, 32> b64{};
    int n = EVP_EncodeBlock(b64.data(), raw.data(), static_cast<int>(raw.size()));
    return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<size_t>(n));
}

// The table is held as a span, not copied, so its storage must outlive the server.
AssetServer::AssetServer(std::span<const Asset> assets, std::string base_policy,
                         std::vector<std::string> script_hashes)
    : assets_(assets), base_policy_(std::move(base_policy)), script_hashes_(std::move(script_hashes)) {}

const Asset* AssetServer::find(std::string_view path) const {
    for (const auto& a : assets_) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

Result<AssetAnswer, std::string> AssetServer::serve(std::string_view request_path,
                                                    std::string_view nonce) const {
    // "/assets/x.js?v=1" becomes "/assets/x.js"; a bare "?v=1" becomes empty and is served as the
    // index page.
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.empty() || path == "/") path = "/index.html";
    const Asset* asset = find(path);
    // The page is a single-page application: any other path (a deep link typed into the view,
    // a stale route) gets the index page, which then routes itself.
    if (!asset) asset = find("/index.html");
    if (!asset) return unexpected("no page in the asset table for " + std::string(path));
    auto body = brotli_decode(asset->brotli);
    if (!body) return unexpected(std::string(asset->path) + ": " + body.error());
    AssetAnswer a;
    a.path = std::string(asset->path);
    // The type comes from the entry found, not from the request, so a deep link that fell back to
    // the index is still text/html.
    a.mime = std::string(mime_for_path(asset->path));
    a.body = std::move(*body);
    if (a.mime == "text/html") {
        // The body and the policy must carry the same nonce, or the browser would refuse the style
        // element.
        a.body = text::replace_all(a.body, kStyleNoncePlaceholder, nonce);
        a.policy = page_content_security_policy(base_policy_, nonce, script_hashes_);
    }
    return a;
}

}  // namespace pelbux::shell
