/*
 * Parses minisign public-key and signature texts and verifies Ed25519 signatures over data with
 * libsodium. decode_base64 turns each line into raw bytes under strict padding rules. The two
 * readers split a file into lines, require fixed byte lengths and slice out the algorithm tag, the
 * key id and the key or signature. verify_minisign checks the key ids, then the data signature,
 * then the global signature over the trusted comment. verify_update_signature chains every step
 * from base64-wrapped file texts and returns the first error it meets.
 */
#include "minisign.hpp"
#include "text.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace velorin {

namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Gives the 6-bit value of a standard base64 symbol: 'A'..'Z' give 0..25, 'a'..'z' give 26..51 and
// '0'..'9' give 52..61. Any other byte gives -1, including '=', '-' and '_'.
int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Lines end with "\n" or "\r\n"; a last line without an end counts too.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // A trailing newline adds no empty last line, because the loop stops once the text is empty.
    // Inner empty lines stay, so "a\n\nb" gives "a", "", "b" and later line indexes keep their
    // positions.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A decode failure and a wrong length both become the generic encoding message, so the symbol and
// offset details from decode_base64 are dropped.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_exact(std::string_view line) {
    auto bytes = decode_base64(line);
    if (!bytes || bytes->size() != N) return std::unexpected(std::string(kInvalidEncoding));
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

bool supported_algorithm(std::uint8_t first, std::uint8_t second) {
    return first == 'E' && (second == 'd' || second == 'D');
}

// Base64 errors pass through with their details. Decoded bytes that fail is_valid_utf8 are refused
// with a message that quotes the input.
std::expected<std::string, std::string> decode_text(std::string_view base64) {
    auto bytes = decode_base64(base64);
    if (!bytes) return std::unexpected(bytes.error());
    std::string text(bytes->begin(), bytes->end());
    // Only the length matters for the check; the decoded bytes must still be UTF-8.
    if (!is_valid_utf8(text)) {
        return std::unexpected("`" + std::string(base64) +
                               "` is not valid UTF-8 once decoded: the signature must be a "
                               "valid base64 text holding the contents of the \".sig\" file "
                               "made by the packaging step");
    }
    return text;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
    // Trailing '=' count as padding and are left out of data_len, so the later checks and the
    // decode loop see only real symbols; "TQ==" gives data_len 2 and padding 2.
    std::size_t data_len = text.size();
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
    const std::size_t padding = text.size() - data_len;
    for (std::size_t i = 0; i < data_len; ++i) {
        if (symbol_value(static_cast<unsigned char>(text[i])) < 0) {
            return std::unexpected("Invalid symbol " +
                                   std::to_string(static_cast<unsigned char>(text[i])) +
                                   ", offset " + std::to_string(i) + ".");
        }
    }
    // One leftover symbol holds only 6 bits, too few for a byte, so such a length is never valid.
    const std::size_t leftover = data_len % 4;
    if (leftover == 1) return std::unexpected("Invalid input length: " + std::to_string(data_len));
    // More than two '=' can never be padding. The error points at the third one, at data_len + 2.
    if (padding > 2) {
        return std::unexpected("Invalid symbol 61, offset " + std::to_string(data_len + 2) + ".");
    }
    // Canonical padding: exactly what completes the last group of four.
    if ((leftover == 0 && padding != 0) || (leftover != 0 && leftover + padding != 4)) {
        return std::unexpected(std::string("Invalid padding"));
    }
    // Bits of the last symbol that do not fill a whole byte must be zero. Two symbols give 12 bits
    // with 8 used, so the low 4 bits are checked (0x0F). Three symbols give 18 bits with 16 used,
    // so the low 2 bits are checked (0x03). For "TQ==", 'Q' is 16 and 16 & 0x0F is 0.
    if (leftover != 0) {
        const auto last = static_cast<unsigned char>(text[data_len - 1]);
        const int unused_bits_mask = leftover == 2 ? 0x0F : 0x03;
        if ((symbol_value(last) & unused_bits_mask) != 0) {
            return std::unexpected("Invalid last symbol " + std::to_string(last) + ", offset " +
                                   std::to_string(data_len - 1) + ".");
        }
    }
    std::vector<std::uint8_t> out;
    out.reserve(data_len * 3 / 4);
    // Six bits are shifted in per symbol, and a byte is emitted once eight are pending. At most 13
    // low bits are read, so bits shifted out of the 32-bit accumulator never matter. For "TQ==":
    // 'T' gives 19, then 19<<6|16 = 1232 with 12 bits, and 1232 >> 4 gives 77.
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    return out;
}

std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view file) {
    const auto lines = split_lines(file);
    if (lines.size() < 2) return std::unexpected(std::string(kInvalidEncoding));
    auto bytes = decode_exact<42>(lines[1]);
    if (!bytes) return std::unexpected(bytes.error());
    if (!supported_algorithm((*bytes)[0], (*bytes)[1])) {
        return std::unexpected(std::string("This signature algorithm is not supported by this implementation"));
    }
    MinisignPublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view file) {
    const auto lines = split_lines(file);
    if (lines.size() < 4) return std::unexpected(std::string(kInvalidEncoding));
    auto main = decode_exact<74>(lines[1]);
    if (!main) return std::unexpected(main.error());
    if (!lines[2].starts_with(kTrustedPrefix)) return std::unexpected(std::string(kInvalidEncoding));
    auto global = decode_exact<64>(lines[3]);
    if (!global) return std::unexpected(global.error());
    if (!supported_algorithm((*main)[0], (*main)[1])) {
        return std::unexpected(std::string("This signature algorithm is not supported by this implementation"));
    }
    MinisignSignature signature;
    signature.prehashed = (*main)[1] == 'D';
    std::copy_n(main->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(main->begin() + 10, 64, signature.signature.begin());
    // The prefix is stripped, and the global signature is checked against this stripped text.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    signature.global_signature = *global;
    return signature;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> data) {
    if (key.key_id != signature.key_id) {
        return std::unexpected(std::string("The signature was created with a different key than the one provided"));
    }
    // sodium_init must succeed before any libsodium call; its failure is reported as a plain
    // verification failure.
    if (sodium_init() < 0) return std::unexpected(std::string("The signature verification failed"));
    const auto fail = [] { return std::unexpected(std::string("The signature verification failed")); };

    int verdict = 0;
    // The prehashed form verifies the signature against the unkeyed 64-byte BLAKE2b digest of the
    // data instead of the data itself.
    if (signature.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        verdict = crypto_sign_verify_detached(signature.signature.data(), digest.data(),
                                              digest.size(), key.key.data());
    } else {
        verdict = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                              key.key.data());
    }
    if (verdict != 0) return fail();

    // The global signature covers the 64 signature bytes followed by the comment text, so changing
    // either one fails this check.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return fail();
    }
    return {};
}

std::expected<void, std::string> verify_update_signature(std::string_view pubkey_base64,
                                                         std::string_view signature_base64,
                                                         std::span<const std::uint8_t> data) {
    // Both texts are decoded before either is parsed, and the key is parsed before the signature;
    // the first error wins.
    auto key_text = decode_text(pubkey_base64);
    if (!key_text) return std::unexpected(key_text.error());
    auto signature_text = decode_text(signature_base64);
    if (!signature_text) return std::unexpected(signature_text.error());
    auto key = read_minisign_public_key(*key_text);
    if (!key) return std::unexpected(key.error());
    auto signature = read_minisign_signature(*signature_text);
    if (!signature) return std::unexpected(signature.error());
    return verify_minisign(*key, *signature, data);
}

}  // namespace velorin
