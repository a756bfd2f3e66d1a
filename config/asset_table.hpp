#pragma once
// The page's files, compiled in as brotli streams, and how requests to the page origin are answered.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.hpp"

namespace velorin {

/// Scheme and host under which the page is served; never resolved on the network.
inline constexpr std::string_view kPageOrigin = "velorin://localhost";

/// One page file: its absolute key ("/index.html") and one complete brotli stream of its bytes.
struct AssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> stored;
};

/// What the build hands to the start-up thread: the entries in table order and the script hashes.
struct AssetTableState {
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> script_hashes;
};

/// Read-only lookup over the compiled-in page files.
class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(AssetTableState state) : state_(state) {}

    /// The decoded bytes of the entry with exactly this key; nothing when absent or undecodable.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> find_asset(std::string_view key) const;
    /// Every entry in table order, with its stored (compressed) bytes.
    [[nodiscard]] std::span<const AssetEntry> list_assets() const { return state_.entries; }
    /// Script hashes of the table plus the inline-script hashes of the given HTML entry (none).
    [[nodiscard]] std::vector<std::string> asset_content_hashes(std::string_view html_key) const;

private:
    AssetTableState state_{};
};

/// Decodes one whole brotli stream into a fresh buffer; nothing when the stream is not valid.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

struct ResolvedAsset {
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
};

/// Finds the bytes served for a request path, with the document as the fallback.
std::expected<ResolvedAsset, std::string> resolve_asset(const AssetTable& table,
                                                        std::string_view request_path);
/// Normalises a request name into a table key ("/assets//x.js" -> "/assets/x.js").
std::string asset_key_from(std::string_view name);
/// Media type from the file's signature, else from the name's ending.
std::string mime_type_for(std::span<const std::uint8_t> bytes, std::string_view name);
/// Percent-decodes a path; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_path(std::string_view path);

struct PageResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};

/// Answers one web-view request under the page origin.
PageResponse serve_page_request(const AssetTable& table, std::string_view uri);

}  // namespace velorin
