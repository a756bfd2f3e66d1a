/*
 * Converts native name bytes to and from a UTF-8 text form in which each stray byte B becomes
 * U+F700 + B, and checks UTF-8 strictly. encode_bytes copies each valid run through append_valid,
 * which also escapes the bytes of characters already in U+F780..U+F7FF, and escapes the first bad
 * byte on its own. decode_native_name reverses this by spotting any three-byte escape. page_text
 * and encode_native_strings apply the encoding to system text and to every string and key in a
 * JSON value.
 */
#include "native_names.hpp"

#include <cstdint>

namespace velorin {

namespace {

constexpr unsigned char kEscapeLead = 0xEF;  // U+F780..U+F7FF are EF 9E 80..EF 9F BF

bool is_escape_at(std::string_view s, std::size_t i) {
    // Needs a full three bytes from i; the lead EF with a second byte of 9E or 9F and any
    // continuation byte covers exactly EF 9E 80..EF 9F BF.
    if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != kEscapeLead) return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    const auto third = static_cast<unsigned char>(s[i + 2]);
    return (second == 0x9E || second == 0x9F) && (third & 0xC0) == 0x80;
}

// U+F700 + byte, for a byte of 0x80..0xFF.
void append_escaped(std::string& out, unsigned char byte) {
    // Example: byte 0xE8 gives U+F7E8, written as EF 9F A8.
    const unsigned code = 0xF700u + byte;
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
}

// Valid UTF-8 as it is, but for the escape characters, whose bytes are escaped one by one.
void append_valid(std::string& out, std::string_view valid) {
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if (is_escape_at(valid, i)) {
            // U+F780 (EF 9E 80) becomes nine bytes, EF 9F AF, EF 9E 9E and EF 9E 80, which decode
            // back to EF 9E 80.
            for (std::size_t k = 0; k < 3; ++k) {
                append_escaped(out, static_cast<unsigned char>(valid[i + k]));
            }
            i += 2;
        } else {
            out += valid[i];
        }
    }
}

std::string encode_bytes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t bad = 0;
    // valid_utf8 stops at the first bad byte, so the prefix before it is valid. Each round
    // consumes at least that one byte, so the loop ends.
    while (!valid_utf8(s, bad)) {
        append_valid(out, s.substr(0, bad));
        append_escaped(out, static_cast<unsigned char>(s[bad]));
        s.remove_prefix(bad + 1);
    }
    append_valid(out, s);
    return out;
}

std::unexpected<std::string> holds_nul() {
    return std::unexpected(std::string("a file name cannot hold a NUL character"));
}

}  // namespace

bool valid_utf8(std::string_view s, std::size_t& bad) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            bad = i;
            return false;
        }
        // A sequence cut off by the end of the input counts as bad at its lead byte.
        if (i + len > s.size()) {
            bad = i;
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                bad = i;
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Example: C0 80 decodes to 0 with len 2 and is refused as overlong.
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                              (len == 4 && cp < 0x10000);
        // Leads F5..F7 pass the four-byte mask but always decode past 0x10FFFF, so this check
        // refuses them.
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            bad = i;
            return false;
        }
        i += len;
    }
    return true;
}

std::expected<std::string, std::string> encode_native_name(std::string_view native) {
    if (native.find('\0') != std::string_view::npos) return holds_nul();
    return encode_bytes(native);
}

std::expected<std::string, std::string> decode_native_name(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return holds_nul();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_escape_at(text, i)) {
            // EF 9E xx is U+F780 + (xx - 0x80) = the byte xx; EF 9F xx the byte xx + 0x40.
            const auto third = static_cast<unsigned char>(text[i + 2]);
            out += static_cast<char>(text[i + 1] == '\x9E' ? third : third + 0x40);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string page_text(std::string text) {
    std::size_t bad = 0;
    // Valid text is returned unchanged, without the escape-character pass that encode_native_name
    // applies.
    return valid_utf8(text, bad) ? std::move(text) : encode_bytes(text);
}

void encode_native_strings(nlohmann::json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        text = page_text(std::move(text));
        return;
    }
    if (!value.is_structured()) return;
    bool keys_valid = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        encode_native_strings(it.value());
        std::size_t bad = 0;
        // Only object keys are checked, and the check runs after the value under that key has been
        // encoded.
        if (value.is_object() && !valid_utf8(it.key(), bad)) keys_valid = false;
    }
    if (keys_valid) return;
    // Keys cannot be changed in place: the object is made again.
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Values are moved out while iterating; this is fine because the old object is replaced as
        // a whole right after.
        out[page_text(it.key())] = std::move(it.value());
    }
    value = std::move(out);
}

}  // namespace velorin
