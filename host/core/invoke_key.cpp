/*
 * Makes the per-run key from 32 random bytes and labels a key with a truncated SHA-256 digest,
 * both written as lowercase hexadecimal through libsodium.
 */
#include "invoke_key.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace velorin {

namespace {

std::string hex(const unsigned char* data, std::size_t size) {
    // sodium_bin2hex writes a closing NUL, so the buffer holds two characters per byte plus one,
    // and pop_back drops it.
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, size);
    out.pop_back();
    return out;
}

}  // namespace

std::string generate_invoke_key() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return hex(bytes.data(), bytes.size());
}

std::string key_fingerprint(std::string_view key) {
    if (sodium_init() < 0) return "?";
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(key.data()),
                       key.size());
    // Only the first 6 digest bytes are used, giving "sha256:" and 12 hex characters.
    return "sha256:" + hex(digest.data(), 6);
}

}  // namespace velorin
