#pragma once
// File and folder names as the page carries them. A name on this system is bytes, which need
// not be UTF-8 (old archives hold Latin-1 names such as "Pi\xe8ce n\xb01.pdf"), while text that
// crosses the bridge must be UTF-8. The page gets a reversible text form and hands it back:
//
//   - every valid UTF-8 character stands for itself, except U+F780..U+F7FF;
//   - every byte B that is not part of a valid UTF-8 character becomes U+F700 + B
//     (B is 0x80..0xFF, so U+F780..U+F7FF: private-use characters no font shows as letters);
//   - each byte of a U+F780..U+F7FF character in the name is escaped the same way, so a
//     name that holds those characters still comes back as it was.
//
// Decoding turns every U+F780..U+F7FF back into its byte and keeps all else byte for byte.
// A name that is valid UTF-8 and holds none of those characters is its own text form. NUL
// is refused both ways: no system name holds it, and a path holding it names nothing.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velorin {

/// Whether the bytes are valid UTF-8 (no overlong form, surrogate or value past U+10FFFF);
/// when not, `bad` is the offset of the first byte that starts no valid character.
bool valid_utf8(std::string_view bytes, std::size_t& bad);

/// The text form of a native name or path, valid UTF-8; refused when it holds a NUL.
std::expected<std::string, std::string> encode_native_name(std::string_view native);

/// The native bytes of a name or path the page hands back; refused when it holds a NUL.
std::expected<std::string, std::string> decode_native_name(std::string_view text);

/// System text (an error naming a path, say) as UTF-8: itself when valid, else its text form.
std::string page_text(std::string text);

/// Every string (key or value) in the JSON that is not valid UTF-8 put in its text form, so
/// the value can be written as JSON text; a string holding a NUL is valid and kept as it is.
void encode_native_strings(nlohmann::json& value);

}  // namespace velorin
