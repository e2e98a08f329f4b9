// Serving the compiled-in page: lookup with the single-page fallback, Brotli decoding, MIME type
// by extension, and the per-load security policy of HTML answers. Kept free of GTK so that the
// rules are testable without a display; the GTK scheme handler only copies the answer out.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/core/app_context.hpp"

namespace pelbux::shell {

// The token in index.html's style element that each load replaces with its fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__PELBUX_STYLE_NONCE__";

struct AssetAnswer {
    std::string path;     // the table entry that answered (after the index fallback)
    std::string mime;     // without parameters
    std::string body;     // decoded bytes
    std::string policy;   // the Content-Security-Policy header value; empty for non-HTML
};

// The MIME type for a file name, by its extension (case-insensitive).
std::string_view mime_for_path(std::string_view path);

// Decodes one Brotli stream; a truncated or corrupt stream is an error, never partial output.
Result<std::string, std::string> brotli_decode(std::string_view compressed);

// A fresh nonce for one page load: 16 random bytes, base64.
std::string fresh_nonce();

class AssetServer {
public:
    // script_hashes: "sha256-…" values of the shell's own start-up scripts that the page runs
    // as inline scripts (none when the shell injects them as user scripts).
    AssetServer(std::span<const Asset> assets, std::string base_policy,
                std::vector<std::string> script_hashes = {});

    // The request path as the scheme handler sees it ("/", "/assets/x.js", possibly with a
    // query or fragment, which are ignored). An empty table or an undecodable entry is an error.
    Result<AssetAnswer, std::string> serve(std::string_view request_path,
                                           std::string_view nonce) const;

private:
    const Asset* find(std::string_view path) const;
    std::span<const Asset> assets_;
    std::string base_policy_;
    std::vector<std::string> script_hashes_;
};

}  // namespace pelbux::shell
