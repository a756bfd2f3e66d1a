/*
 * Turns a name the page suggests for a download into a safe folder entry, finds the first free
 * name in its numbered series, and builds the event payloads the page receives. safe_name cleans
 * the text to UTF-8 without separators or control characters and trims it. numbered_name adds "
 * (n)" and cuts the stem on a character boundary so the whole stays within kMaxNameBytes.
 * first_free_name walks the series until the caller's taken test says no.
 */
#include "download_names.hpp"

#include "path_service.hpp"
#include "text.hpp"

namespace velorin::downloads {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// At most `max` bytes of UTF-8 text, never half a character.
std::string_view cut_utf8(std::string_view text, std::size_t max) {
    // The byte at max is the first one dropped; if it continues a character, end steps back to
    // that character's lead byte. Example: "aé" (61 C3 A9) cut to 2 gives "a".
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && is_continuation(text[end])) --end;
    return text.substr(0, end);
}

// "/" would name another folder, NUL ends the name for the system, and control characters
// (C0, DEL, C1) have no business in a name a user reads.
std::string without_unsafe_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // sanitize_utf8 has already made the text valid UTF-8, so C1 characters appear only as C2
        // 80..C2 9F, and both bytes become one underscore.
        if (c == '/' || c < 0x20 || c == 0x7F) {
            out += '_';
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '_';  // U+0080..U+009F; the next byte is a continuation byte of valid UTF-8
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string_view trim_spaces(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    // Only ASCII spaces are trimmed; an all-space name becomes empty.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string safe_name(std::string_view suggested) {
    const std::string cleaned = without_unsafe_characters(sanitize_utf8(suggested));
    const std::string_view name = trim_spaces(cleaned);
    // Names that would mean nothing, or the folder itself or its parent, fall back to
    // kFallbackName.
    if (name.empty() || name == "." || name == "..") return std::string(kFallbackName);
    return numbered_name(name, 0);
}

std::string numbered_name(std::string_view name, unsigned n) {
    std::string extension = paths::extname(name);
    // An ending longer than kMaxExtensionBytes stays in the stem and may be cut.
    if (extension.size() > kMaxExtensionBytes) extension.clear();
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    const std::string number = n == 0 ? "" : " (" + std::to_string(n) + ")";
    // Example: "Report.pdf" with n = 2 gives extension ".pdf", number " (2)" and room for 247 stem
    // bytes, so "Report (2).pdf".
    const std::size_t room = kMaxNameBytes - extension.size() - number.size();
    return std::string(cut_utf8(stem, room)) + number + extension;
}

std::optional<std::string> first_free_name(std::string_view suggested,
                                           const std::function<bool(const std::string&)>& taken) {
    const std::string name = safe_name(suggested);
    // n = 0 tries the safe name itself first.
    for (unsigned n = 0; n < kMaxTries; ++n) {
        std::string candidate = numbered_name(name, n);
        if (!taken(candidate)) return candidate;
    }
    return std::nullopt;
}

nlohmann::json landed(std::string_view url, std::string_view path, std::string_view name) {
    return {{"url", sanitize_utf8(url)},
            {"ok", true},
            {"path", sanitize_utf8(path)},
            {"name", sanitize_utf8(name)}};
}

nlohmann::json failed(std::string_view url, std::string_view error) {
    return {{"url", sanitize_utf8(url)}, {"ok", false}, {"error", sanitize_utf8(error)}};
}

}  // namespace velorin::downloads
