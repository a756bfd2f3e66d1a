#pragma once
// Small text helpers shared by the page files, versions, manifests and signatures.

#include <string>
#include <string_view>
#include <vector>

namespace velorin {

/// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
/// Whether the bytes are UTF-8 as they stand.
inline bool is_valid_utf8(std::string_view bytes) { return sanitize_utf8(bytes) == bytes; }
/// Whole-text match where "*" is any run of bytes ("/" included) and, when asked, "?" any one.
bool wildcard_match(std::string_view pattern, std::string_view text, bool question_mark = false);
/// The parts between dots ("1.0.rc" -> "1", "0", "rc"); empty parts are kept.
std::vector<std::string_view> split_dots(std::string_view text);

}  // namespace velorin
