/*
 * Serves the page's compiled-in files to the web view. serve_page_request cuts the query and
 * fragment from a URI under the page origin. resolve_asset turns the rest into candidate keys
 * through percent_decode_path and asset_key_from. AssetTable::find_asset scans the entries for an
 * exact key and brotli-decodes the first match. mime_type_for types the bytes from leading
 * signatures before the name's ending, and only a found file gets the content security policy
 * header.
 */
#include "asset_table.hpp"

#include "build_config.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace velorin {

// Runs the decoder in a loop over one output buffer that doubles whenever the decoder asks for
// room. All input is handed over at the start, so a request for more input can only mean the
// stream ended early.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
    // The unique_ptr destroys the decoder on every return, including the failures inside the loop;
    // null allocator callbacks select the library's default allocation.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    // Sized to the stored length first and grown as the stream needs.
    std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size(), 64));
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::size_t produced = 0;
    for (;;) {
        // The write position is rebuilt from produced on each pass because the resize below may
        // move the buffer and leave the old next_out dangling.
        std::size_t available_out = out.size() - produced;
        std::uint8_t* next_out = out.data() + produced;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = static_cast<std::size_t>(next_out - out.data());
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) return std::nullopt;  // trailing bytes: not one stream
                out.resize(produced);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // Doubling keeps passes few: a 100-byte stream inflating to 1000 bytes grows the
                // buffer 100, 200, 400, 800, 1600, then is cut back to 1000.
                out.resize(out.size() * 2);
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

// Returns on the first exact key match, so with duplicate keys only the first entry is decoded,
// and a failed decode yields nothing without trying later entries.
std::optional<std::vector<std::uint8_t>> AssetTable::find_asset(std::string_view key) const {
    for (const AssetEntry& entry : state_.entries) {
        if (entry.key == key) return brotli_decode(entry.stored);
    }
    return std::nullopt;
}

std::vector<std::string> AssetTable::asset_content_hashes(std::string_view /*html_key*/) const {
    // No inline scripts are listed for any document, so only the table's own hashes remain.
    return {state_.script_hashes.begin(), state_.script_hashes.end()};
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// A '%' becomes one byte only when two hex digits follow it: "a%2Fb" gives "a/b", while "50%" and
// "%zz" are copied unchanged.
std::string percent_decode_path(std::string_view path) {
    std::string raw;
    raw.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            const int hi = hex_value(path[i + 1]);
            const int lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(path[i]);
    }
    return sanitize_utf8(raw);
}

// Splits on both '/' and '\\', drops empty and "." parts, keeps other parts unchanged and joins
// them behind '/'. For example, "a\\.\\b/" gives "/a/b", and an empty name gives "/".
std::string asset_key_from(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            const std::string_view part = name.substr(start, i - start);
            if (!part.empty() && part != ".") parts.push_back(part);
            start = i + 1;
        }
    }
    if (parts.empty()) return "/";
    std::string key;
    for (const std::string_view part : parts) {
        key += '/';
        key += part;
    }
    return key;
}

namespace {

struct Signature {
    std::size_t offset;
    std::string_view magic;
    std::string_view type;
};

// Well-known leading signatures, checked in order.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1A\n", "image/png"},
    Signature{0, "\xFF\xD8\xFF", "image/jpeg"},
    Signature{0, "GIF87a", "image/gif"},
    Signature{0, "GIF89a", "image/gif"},
    Signature{0, "BM", "image/bmp"},
    Signature{0, std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    Signature{0, "II*", "image/tiff"},
    Signature{0, std::string_view("MM\x00*", 4), "image/tiff"},
    Signature{0, "%PDF", "application/pdf"},
    Signature{0, "PK\x03\x04", "application/zip"},
    Signature{0, "\x1F\x8B\x08", "application/gzip"},
    Signature{0, "7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
    Signature{0, "Rar!\x1A\x07", "application/vnd.rar"},
    Signature{0, "BZh", "application/x-bzip2"},
    Signature{0, "\xFD" "7zXZ", "application/x-xz"},
    Signature{0, "wOFF", "application/font-woff"},
    Signature{0, "wOF2", "font/woff2"},
    Signature{0, std::string_view("\x00\x01\x00\x00\x00", 5), "font/ttf"},
    Signature{0, "OTTO", "font/otf"},
    Signature{0, "ID3", "audio/mpeg"},
    Signature{0, "OggS", "audio/ogg"},
    Signature{0, "fLaC", "audio/x-flac"},
    Signature{0, std::string_view("\x1A\x45\xDF\xA3", 4), "video/webm"},
    Signature{4, "ftyp", "video/mp4"},
    Signature{0, "\x7F" "ELF", "application/x-executable"},
    Signature{0, "MZ", "application/vnd.microsoft.portable-executable"},
    Signature{0, std::string_view("\x00" "asm", 4), "application/wasm"},
    Signature{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "application/x-cfb"},
    Signature{0, "{\\rtf", "application/rtf"},
    Signature{0, "#!", "text/x-shellscript"},
};

// Compares as unsigned bytes, since char may be signed and high-valued signature bytes would
// otherwise never match. Input too short for offset plus magic is a non-match.
bool starts_with_at(std::span<const std::uint8_t> bytes, std::size_t offset,
                    std::string_view magic) {
    if (bytes.size() < offset + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<long>(offset),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The form is read at byte 8; bytes 4 to 7 are not compared.
bool riff_of(std::span<const std::uint8_t> bytes, std::string_view form) {
    return starts_with_at(bytes, 0, "RIFF") && starts_with_at(bytes, 8, form);
}

// HTML is recognised by one of the usual leading tags after optional white space, followed by
// a space or ">" (case-insensitive).
bool looks_like_html(std::span<const std::uint8_t> bytes) {
    // Tags are upper case because each input byte is upper-cased before comparing. One byte must
    // follow the tag, so "<P" at the very end of the data is not HTML.
    static constexpr std::array<std::string_view, 17> kTags{
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
        "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    std::size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' ||
                                bytes[i] == '\r' || bytes[i] == '\f')) {
        ++i;
    }
    for (const std::string_view tag : kTags) {
        if (bytes.size() < i + tag.size() + 1) continue;
        bool same = true;
        for (std::size_t k = 0; k < tag.size() && same; ++k) {
            same = std::toupper(bytes[i + k]) == static_cast<unsigned char>(tag[k]);
        }
        if (!same) continue;
        // The byte after the tag separates a tag from a longer name: "<BODY>" fails "<B" because
        // 'O' follows, then matches "<BODY". A comment opener is accepted whatever follows.
        const std::uint8_t next = bytes[i + tag.size()];
        if (tag == "<!--" || next == ' ' || next == '>') return true;
    }
    return false;
}

// Order settles overlaps: fixed signatures, then the RIFF forms, then HTML, then an XML
// declaration. An empty view means nothing was recognised.
std::string_view sniff(std::span<const std::uint8_t> bytes) {
    for (const Signature& s : kSignatures) {
        if (starts_with_at(bytes, s.offset, s.magic)) return s.type;
    }
    if (riff_of(bytes, "WEBP")) return "image/webp";
    if (riff_of(bytes, "WAVE")) return "audio/x-wav";
    if (riff_of(bytes, "AVI ")) return "video/x-msvideo";
    if (looks_like_html(bytes)) return "text/html";
    if (starts_with_at(bytes, 0, "<?xml")) return "text/xml";
    return {};
}

}  // namespace

// Names ending in ".svg" skip sniffing, so an SVG beginning with "<?xml" gets image/svg+xml from
// the ending table instead of text/xml.
std::string mime_type_for(std::span<const std::uint8_t> bytes, std::string_view name) {
    if (!ends_with(name, ".svg")) {
        const std::string_view detected = sniff(bytes);
        if (!detected.empty() && detected != "text/plain") return std::string(detected);
    }
    // Endings compare case-sensitively, a name without a dot is compared whole, and anything
    // unmatched becomes text/html, e.g. "about" or "STYLE.CSS" when sniffing found nothing.
    const std::size_t dot = name.rfind('.');
    const std::string_view ending = dot == std::string_view::npos ? name : name.substr(dot + 1);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kEndings{{
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"bin", "application/octet-stream"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    }};
    for (const auto& [known, type] : kEndings) {
        if (ending == known) return std::string(type);
    }
    return "text/html";
}

// Tries four keys in order and answers with the first that decodes. For "/docs/" they are "/docs",
// "/docs.html", "/docs/index.html" and "/index.html". The last makes the document the answer for
// unknown paths, so an error comes back only when "/index.html" is absent or undecodable.
std::expected<ResolvedAsset, std::string> resolve_asset(const AssetTable& table,
                                                        std::string_view request_path) {
    // Only one trailing slash is removed; a leading one is dropped after decoding, so both "" and
    // "/" become "index.html".
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    const std::string decoded = percent_decode_path(request_path);
    std::string name = decoded.empty() ? std::string("index.html")
                       : decoded.front() == '/' ? decoded.substr(1)
                                                : decoded;

    const std::array candidates{asset_key_from(name), asset_key_from(name + ".html"),
                                asset_key_from(name + "/index.html"),
                                asset_key_from("index.html")};
    for (const std::string& key : candidates) {
        std::optional<std::vector<std::uint8_t>> bytes = table.find_asset(key);
        if (!bytes) continue;
        // HTML entries are passed through sanitize_utf8 before serving; other files keep their
        // exact bytes.
        if (ends_with(key, ".html")) {
            const std::string text = sanitize_utf8(
                std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
            bytes->assign(text.begin(), text.end());
        }
        // The type comes from the requested name, not the matched key. So "about" served from
        // "/about.html" gets text/html through the ending fallback.
        std::string type = mime_type_for(*bytes, name);
        return ResolvedAsset{std::move(*bytes), std::move(type)};
    }
    return std::unexpected("asset not found: " + name);
}

// The page reaches its own origin, the bridge and the version service, nothing else: a
// compromised page cannot send what it holds to any other server. Inline styles are set by
// the page itself; pdf.js draws fonts and images from data: and blob: addresses. Scripts of
// blob: addresses can only be made by a script of the page already running.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self' blob:; worker-src 'self' blob:; "
    "connect-src 'self' ipc://localhost " VELORIN_BUILD_VERSION_SERVICE_URL "; "
    "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

PageResponse serve_page_request(const AssetTable& table, std::string_view uri) {
    const std::size_t cut = uri.find_first_of("?#");
    if (cut != std::string_view::npos) uri = uri.substr(0, cut);
    std::string_view path;
    if (uri.starts_with(kPageOrigin)) path = uri.substr(kPageOrigin.size());

    PageResponse response;
    auto resolved = resolve_asset(table, path);
    if (resolved) {
        response.status = 200;
        response.headers = {{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
                            {"Content-Type", std::move(resolved->mime_type)},
                            {"Content-Security-Policy", kPagePolicy}};
        response.body = std::move(resolved->bytes);
    } else {
        // A failure answers 500 with the error text as a plain-text body and no content security
        // policy; the origin header is sent either way.
        response.status = 500;
        response.headers = {{"Content-Type", "text/plain"},
                            {"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
        response.body.assign(resolved.error().begin(), resolved.error().end());
    }
    return response;
}

}  // namespace velorin
