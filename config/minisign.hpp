#pragma once
// Minisign public keys and signature files, and their Ed25519 check.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velorin {

/// Standard base64 with canonical padding; errors name the symbol and its offset.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = true;  // "ED": over the BLAKE2b-512 digest; "Ed": over the bytes
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

/// The text of a public-key file: a comment line, then the key line.
std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view file);
/// The text of a ".sig" file: four lines.
std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view file);

/// Checks the key id, the signature over `data` and the global signature over the comment.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> data);

/// The whole check of a downloaded update: both settings texts are base64 of the files.
std::expected<void, std::string> verify_update_signature(std::string_view pubkey_base64,
                                                         std::string_view signature_base64,
                                                         std::span<const std::uint8_t> data);

}  // namespace velorin
