#pragma once
// The per-run secret that every page call must carry.

#include <string>
#include <string_view>

namespace velorin {

/// 32 random bytes as hexadecimal text.
std::string generate_invoke_key();
/// A short, non-reversible label of a key for diagnostics: the key itself is never printed.
std::string key_fingerprint(std::string_view key);

}  // namespace velorin
