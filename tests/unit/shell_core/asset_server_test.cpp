/*
 * Checks how page files are served from a table of Brotli-compressed assets. The tests compress
 * small files themselves, give the table to an AssetServer and compare the path, type, body and
 * policy that serve returns. An HTML answer gets the nonce of that load in its body and its
 * policy, while other types carry no policy. The decoder and the policy builder that this relies
 * on are also tested directly.
 */
#include "shell/core/asset_server.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>

#include "pelbux/settings.hpp"
#include "shell/core/csp.hpp"

namespace pelbux::shell {
namespace {

std::string brotli(const std::string& in) {
    // size goes in as the buffer's capacity and comes back as the number of bytes written, so the
    // string must be cut to it afterwards or the stream would end in padding.
    size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                      reinterpret_cast<const uint8_t*>(in.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A small table built like the generated one: paths and one Brotli stream each.
struct Table {
    std::vector<std::string> paths, blobs;
    std::vector<Asset> assets;
    Table(std::initializer_list<std::pair<std::string, std::string>> files) {
        for (const auto& [p, body] : files) {
            paths.push_back(p);
            blobs.push_back(brotli(body));
        }
        // The entries are made in a second loop, after both vectors have stopped growing, so they
        // stay valid even if an Asset only refers to the strings instead of copying them.
        for (size_t i = 0; i < paths.size(); ++i) assets.push_back({paths[i], blobs[i]});
    }
};

const std::string kIndex =
    "<!doctype html><style nonce=\"__PELBUX_STYLE_NONCE__\">body{}</style><p>index</p>";

TEST(AssetServer, LooksUpExactPathsAndFallsBackToTheIndex) {
    Table t{{"/index.html", kIndex}, {"/assets/app.js", "console.log(1)"},
            {"/icon.svg", "<svg/>"}, {"/icon.png", "PNG"}, {"/assets/style.css", "a{}"}};
    AssetServer server(t.assets, "default-src 'self'");
    // path is the table entry that answered, not the path asked for. The query and fragment of
    // /assets/app.js?v=3#x play no part in the lookup, and an empty request gets the index.
    struct Case {
        std::string request, path, mime;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/assets/app.js", "/assets/app.js", "text/javascript"},
        {"/assets/app.js?v=3#x", "/assets/app.js", "text/javascript"},
        {"/assets/style.css", "/assets/style.css", "text/css"},
        {"/icon.svg", "/icon.svg", "image/svg+xml"},
        {"/icon.png", "/icon.png", "image/png"},
        // Unknown paths (a deep route, a wrong case, a path escape) all get the page.
        {"/settings/account", "/index.html", "text/html"},
        {"/ICON.PNG", "/index.html", "text/html"},
        {"/../index.html", "/index.html", "text/html"},
        {"/assets/missing.js", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto a = server.serve(c.request, "N0nce");
        ASSERT_TRUE(a) << c.request << ": " << a.error();
        EXPECT_EQ(a->path, c.path) << c.request;
        EXPECT_EQ(a->mime, c.mime) << c.request;
        // Both sides are booleans: the policy must be empty for a script, style or image and
        // filled for a page, including the index sent in place of /assets/missing.js.
        EXPECT_EQ(a->policy.empty(), c.mime != "text/html") << c.request;
    }
    EXPECT_EQ(server.serve("/assets/app.js", "n")->body, "console.log(1)");
}

TEST(AssetServer, HtmlGetsTheNonceInBodyAndPolicy) {
    Table t{{"/index.html", kIndex}};
    AssetServer server(t.assets, base_content_security_policy(), {"sha256-abc="});
    auto a = server.serve("/", "Zm9vYmFy");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body.find("__PELBUX_STYLE_NONCE__"), std::string::npos);
    // Browsers ignore 'unsafe-inline' in style-src once a nonce is listed there, so the style
    // block applies only if its attribute carries the same value as the policy.
    EXPECT_NE(a->body.find("<style nonce=\"Zm9vYmFy\">"), std::string::npos);
    EXPECT_NE(a->policy.find("style-src 'self' 'unsafe-inline' 'nonce-Zm9vYmFy'"), std::string::npos);
    EXPECT_NE(a->policy.find("script-src 'self' 'sha256-abc='"), std::string::npos);
    // Two loads never share a nonce.
    EXPECT_NE(fresh_nonce(), fresh_nonce());
    EXPECT_EQ(fresh_nonce().size(), 24u);
}

TEST(AssetServer, EmptyTableOrBrokenStreamIsAnError) {
    // With no entries there is no index to fall back to, so even "/" is an error.
    AssetServer empty({}, "default-src 'self'");
    EXPECT_FALSE(empty.serve("/", "n"));
    Table t{{"/index.html", kIndex}};
    // Half of a valid stream starts decoding normally and then runs out of input; this must give
    // an error that names the asset, not a partial page.
    std::string cut = t.blobs[0].substr(0, t.blobs[0].size() / 2);
    std::vector<Asset> broken = {{"/index.html", cut}};
    AssetServer server(broken, "default-src 'self'");
    auto a = server.serve("/", "n");
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("/index.html"), std::string::npos);
}

TEST(Brotli, RoundTripsLargeAndBinaryData) {
    std::string big;
    // The fixed seed gives the same bytes on each run. Random bytes hardly compress, so the stream
    // itself is large too, while the repeated letters after them shrink to almost nothing.
    std::mt19937 rng(42);
    for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(rng() % 256));
    big += std::string(200000, 'a');  // compressible tail: output far larger than input
    for (const std::string& in : {std::string(), std::string("x"), big}) {
        auto out = brotli_decode(brotli(in));
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, in);
    }
    EXPECT_FALSE(brotli_decode("not brotli at all"));
    // Bytes after a complete stream are refused as well, so a success means that the whole input
    // was used.
    EXPECT_FALSE(brotli_decode(brotli("abc") + "trailing"));
}

TEST(ContentSecurityPolicy, BaseTextAndPerLoadAdditions) {
    // The expected connect-src is built from the settings, so a changed host needs no edit here.
    // The API bases go in as they stand, while the web site gets its scheme added.
    std::string connect = "connect-src 'self'";
    for (std::string_view base : settings::kApiBases) connect += " " + std::string(base);
    connect += " https://" + std::string(settings::kWebSite);
    std::string base = base_content_security_policy();
    EXPECT_EQ(base, "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
                        connect + "; img-src 'self' data:; font-src 'self' data:; base-uri 'none'; form-action 'none'");
    // An empty nonce and an empty hash list must leave the text unchanged, without a bare 'nonce-'
    // entry.
    EXPECT_EQ(page_content_security_policy(base, "", {}), base);
    EXPECT_EQ(page_content_security_policy(base, "n1", {"sha256-a", "sha256-b"}),
              "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; "
              "style-src 'self' 'unsafe-inline' 'nonce-n1'; " +
                  connect + "; img-src 'self' data:; font-src 'self' data:; base-uri 'none'; form-action 'none'");
}

}  // namespace
}  // namespace pelbux::shell
