/*
 * Turns text into the stored brotli form and keeps each key and stream alive for the entries an
 * AssetTable refers to; make every add before calling table(), which rebuilds the entry list on
 * each call.
 */
#pragma once
// Builds small asset tables in memory for tests.

#include <brotli/encode.h>

#include <string>
#include <vector>

#include "asset_table.hpp"

namespace velorin::testing {

// The size is passed in and out: the buffer's capacity going in, and the length actually written
// coming back, which the buffer is then trimmed to.
inline std::vector<std::uint8_t> brotli_compress(std::string_view data) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
    out.resize(size);
    return out;
}

/// Owns the keys and streams that an AssetTableState points into.
class FixtureTable {
public:
    void add(std::string key, std::vector<std::uint8_t> stored) {
        keys_.push_back(std::move(key));
        streams_.push_back(std::move(stored));
    }
    void add_text(std::string key, std::string_view text) { add(std::move(key), brotli_compress(text)); }
    AssetTable table() {
        entries_.clear();
        for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], streams_[i]});
        return AssetTable(AssetTableState{entries_, {}});
    }

private:
    std::vector<std::string> keys_;
    std::vector<std::vector<std::uint8_t>> streams_;
    std::vector<AssetEntry> entries_;
};

}  // namespace velorin::testing
