/*
 * Checks how a page request becomes a served response: the URI's path is normalised into a key,
 * looked up in a table of brotli-compressed entries, and replaced by the document when the key is
 * absent or its entry does not decode. A response carries its headers in a fixed order, and its
 * type depends on both the asked name and the served bytes. Separate tests pin down key
 * normalisation, percent decoding, type sniffing, the failure when the document itself is missing,
 * and the build's compiled table, whose script hashes must match a fresh SHA-256 of each script.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "brotli_fixture.hpp"
#include "build_config.hpp"
#include "compiled_context.hpp"

namespace velorin {
namespace {

using testing::FixtureTable;

// Non-ASCII text, so a byte-for-byte body comparison shows that UTF-8 passes through compression
// and serving unchanged.
constexpr std::string_view kDocument = "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"></head>"
                                       "<body>Pièce n°1</body></html>\n";
constexpr std::string_view kScript = "export const x = 1;\n";

// Copies one char per byte, so decoded bodies compare directly with the string_view expectations.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Each test gets a fresh table that has a document, nested assets, a folder with its own
// index.html, and one entry whose stored bytes cannot decode.
class AssetTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixture_.add_text("/index.html", kDocument);
        fixture_.add_text("/assets/index-UIykk-Lm.js", kScript);
        fixture_.add_text("/assets/index-C3Uh-86k.css", "body{margin:0}");
        fixture_.add_text("/assets/pdf.worker-iVMkNdeB.mjs", "self.onmessage=()=>{};");
        fixture_.add_text("/docs/index.html", "<!DOCTYPE html><p>docs</p>");
        fixture_.add("/broken.js", {0x1b, 0x4a, 0x00, 0xff, 0xff});  // not a brotli stream
        // Runs after every add, because table() builds entries that refer to the fixture's stored
        // keys and streams; fixture_ is declared first, so it outlives table_.
        table_ = fixture_.table();
    }
    FixtureTable fixture_;
    AssetTable table_;
};

// One request and what must come back: the status, the Content-Type value and the decoded body.
struct ServeCase {
    std::string_view uri;
    int status;
    std::string_view type;
    std::string_view body;  // the decoded entry served
};

TEST_F(AssetTableTest, RequestsResolveToEntriesWithTheirTypes) {
    // Every response must name this origin verbatim in Access-Control-Allow-Origin.
    const std::string origin(kPageOrigin);
    // All cases get 200. Query, fragment, trailing slash, %2E, doubled or backward slashes and ./
    // segments all reduce to one key, and /docs finds /docs/index.html. Anything not found gets
    // the document; its type then follows the MediaTypes rules: missing.js gives text/html but
    // missing.svg keeps image/svg+xml.
    const ServeCase cases[] = {
        {"velorin://localhost/", 200, "text/html", kDocument},
        {"velorin://localhost", 200, "text/html", kDocument},
        {"velorin://localhost/index", 200, "text/html", kDocument},
        {"velorin://localhost/index.html", 200, "text/html", kDocument},
        {"velorin://localhost/assets/index-UIykk-Lm.js", 200, "text/javascript", kScript},
        {"velorin://localhost/assets/index-UIykk-Lm.js?v=3", 200, "text/javascript", kScript},
        {"velorin://localhost/assets/index-UIykk-Lm.js#top", 200, "text/javascript", kScript},
        {"velorin://localhost/assets/index-UIykk-Lm.js/", 200, "text/javascript", kScript},
        {"velorin://localhost/assets/index-UIykk-Lm%2Ejs", 200, "text/javascript", kScript},
        {"velorin://localhost/assets//index-UIykk-Lm.js", 200, "text/javascript", kScript},
        {"velorin://localhost/assets\\index-UIykk-Lm.js", 200, "text/javascript", kScript},
        {"velorin://localhost/./assets/./index-UIykk-Lm.js", 200, "text/javascript", kScript},
        {"velorin://localhost/assets/index-C3Uh-86k.css", 200, "text/css", "body{margin:0}"},
        {"velorin://localhost/assets/pdf.worker-iVMkNdeB.mjs", 200, "text/javascript",
         "self.onmessage=()=>{};"},
        {"velorin://localhost/docs", 200, "text/html", "<!DOCTYPE html><p>docs</p>"},
        // Letter case counts: no such key, so the document is served.
        {"velorin://localhost/INDEX.HTML", 200, "text/html", kDocument},
        // Unknown names fall back to the document; the type follows the asked name.
        {"velorin://localhost/missing.js", 200, "text/html", kDocument},
        {"velorin://localhost/missing.svg", 200, "image/svg+xml", kDocument},
        {"velorin://localhost/../../etc/passwd", 200, "text/html", kDocument},
        // An entry that does not decode counts as absent.
        {"velorin://localhost/broken.js", 200, "text/html", kDocument},
        // Another origin has no path at all.
        {"http://example.org/assets/index-UIykk-Lm.js", 200, "text/html", kDocument},
    };
    for (const ServeCase& c : cases) {
        // Tags each failure with its URI, because one loop checks every case.
        SCOPED_TRACE(c.uri);
        const PageResponse r = serve_page_request(table_, c.uri);
        EXPECT_EQ(r.status, c.status);
        // Stops this case before headers[0] to [2] are indexed when the count is wrong; the order
        // of the three headers is checked as well.
        ASSERT_EQ(r.headers.size(), 3u);
        EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", origin}));
        EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Content-Type", std::string(c.type)}));
        EXPECT_EQ(r.headers[2].first, "Content-Security-Policy");
        // Only its own origin, the bridge and the version service are reachable from the page.
        for (const std::string directive :
             {"default-src 'self';", "script-src 'self' blob:;", "object-src 'none';", "base-uri 'none';",
              "frame-ancestors 'none'",
              "connect-src 'self' ipc://localhost " VELORIN_BUILD_VERSION_SERVICE_URL ";"}) {
            // A substring search, so the order of directives and any extra directives don't
            // matter. frame-ancestors 'none' has no semicolon, so it also matches when it is the
            // last directive.
            EXPECT_NE(r.headers[2].second.find(directive), std::string::npos) << directive;
        }
        // Compared after decoding: the undecodable entry and unknown names must give exactly
        // kDocument's bytes.
        EXPECT_EQ(text_of(r.body), c.body);
    }
}

// When the fallback document is also absent, the request fails with 500 and a plain-text body
// naming the percent-decoded key without its slashes: /nothing%20here/ gives "nothing here".
TEST(AssetTableFailure, WithoutTheDocumentTheRequestFailsWithItsName) {
    FixtureTable fixture;
    fixture.add_text("/assets/app.js", kScript);
    const AssetTable table = fixture.table();
    const PageResponse r = serve_page_request(table, "velorin://localhost/nothing%20here/");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(text_of(r.body), "asset not found: nothing here");
    // Only two headers here, with Content-Type first and no Content-Security-Policy.
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "velorin://localhost"}};
    EXPECT_EQ(r.headers, headers);
    // An empty name resolves to the document, so the error names index.html.
    EXPECT_EQ(resolve_asset(table, "").error(), "asset not found: index.html");
}

TEST(AssetKeys, NamesNormaliseToKeys) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"index.html", "/index.html"},   {"/index.html", "/index.html"},
        {"a//b", "/a/b"},                {"a\\b", "/a/b"},
        {"./a/./b/", "/a/b"},            {"a/../b", "/a/../b"},
        {"", "/"},                       {"///", "/"},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(asset_key_from(name), key) << name;
}

// %2F becomes a real slash, and malformed escapes such as %zz or a cut-off %4 stay literal.
// Invalid UTF-8 becomes U+FFFD: a lone %FF or %C3 gives one, %E2%82 before x gives one, and the
// encoded surrogate gives three.
TEST(PercentDecoding, InvalidUtf8BecomesReplacementCharacter) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a%2Fb", "/a/b"},
        {"/%C2%B0", "/\xC2\xB0"},
        {"/%zz%4", "/%zz%4"},
        {"/%FF", "/\xEF\xBF\xBD"},
        {"/%C3", "/\xEF\xBF\xBD"},
        {"/%E2%82x", "/\xEF\xBF\xBDx"},
        {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_path(in), out) << in;
}

// Content signatures come first: PNG and PDF starts, and an HTML start even after whitespace,
// override the name. An .svg name keeps image/svg+xml even for HTML content, and <htmlx> is no
// HTML start. After that the ending decides, in lower case only, so a.JS, .wasm and names without
// an ending fall to text/html.
TEST(MediaTypes, SignatureFirstThenEnding) {
    const auto bytes = [](std::string_view s) {
        return std::vector<std::uint8_t>(s.begin(), s.end());
    };
    struct Case {
        std::string_view content;
        std::string_view name;
        std::string_view type;
    };
    const Case cases[] = {
        {"\x89PNG\r\n\x1A\nxxxx", "x.js", "image/png"},
        {"%PDF-1.7\n", "doc", "application/pdf"},
        {"  \n<!DOCTYPE html><html>", "page.js", "text/html"},
        {"<html>", "x.css", "text/html"},
        {"<htmlx>", "x.css", "text/css"},
        {"<svg xmlns='http://www.w3.org/2000/svg'/>", "a.svg", "image/svg+xml"},
        {"<!DOCTYPE html>", "a.svg", "image/svg+xml"},
        {"body{}", "a.css", "text/css"},
        {"x", "a.less", "text/css"},
        {"x", "a.sass", "text/css"},
        {"x", "a.styl", "text/css"},
        {"a,b", "a.csv", "text/csv"},
        {"x", "a.ico", "image/vnd.microsoft.icon"},
        {"x", "a.mjs", "text/javascript"},
        {"{}", "a.json", "application/json"},
        {"{}", "a.jsonld", "application/ld+json"},
        {"x", "a.mp4", "video/mp4"},
        {"x", "a.bin", "application/octet-stream"},
        {"x", "a.rtf", "application/rtf"},
        {"x", "a.txt", "text/plain"},
        {"x", "a.wasm", "text/html"},
        {"x", "noending", "text/html"},
        {"x", "a.JS", "text/html"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mime_type_for(bytes(c.content), c.name), c.type) << c.name << " " << c.content;
    }
}

// The table the build compiled in: every entry decodes, the document is there, hashes match.
TEST(CompiledAssets, EveryEntryDecodesAndScriptsAreHashed) {
    // sodium_init returns -1 on failure and 0 or 1 otherwise, and the hashing below needs it.
    ASSERT_EQ(sodium_init() >= 0, true);
    // Built from the state the build compiled in, not from fixtures.
    const AssetTable table(generated::asset_table_state());
    ASSERT_TRUE(table.find_asset("/index.html").has_value());
    std::vector<std::string> expected_hashes;
    std::string previous;
    for (const AssetEntry& entry : table.list_assets()) {
        // Strictly increasing keys prove both order and uniqueness; previous starts empty, so any
        // non-empty first key passes.
        EXPECT_GT(entry.key, previous) << "keys in order and unique";
        previous = std::string(entry.key);
        const auto bytes = table.find_asset(entry.key);
        ASSERT_TRUE(bytes.has_value()) << entry.key;
        // Only .js and .mjs entries are hashed, in key order. Each hash is the original-variant
        // base64 of the SHA-256 of the decoded bytes, in CSP source form.
        if (entry.key.ends_with(".js") || entry.key.ends_with(".mjs")) {
            unsigned char digest[crypto_hash_sha256_BYTES];
            crypto_hash_sha256(digest, bytes->data(), bytes->size());
            char b64[64];
            sodium_bin2base64(b64, sizeof b64, digest, sizeof digest,
                              sodium_base64_VARIANT_ORIGINAL);
            expected_hashes.push_back("'sha256-" + std::string(b64) + "'");
        }
    }
    // The document's hashes must be exactly these, in this order.
    const std::vector<std::string> hashes = table.asset_content_hashes("/index.html");
    EXPECT_EQ(hashes, expected_hashes);
    // 32 digest bytes give 44 base64 characters with padding; the 8 characters of 'sha256- plus
    // the closing quote make 53.
    for (const std::string& h : hashes) EXPECT_EQ(h.size(), 53u);
}

}  // namespace
}  // namespace velorin
