/*
 * Byte-level text helpers. sanitize_utf8 rebuilds a string, keeping well-formed UTF-8 and putting
 * a replacement in place of broken sequences. wildcard_match is a single-pass matcher that
 * backtracks only to the latest "*". split_dots returns views into its input.
 */
#include "text.hpp"

namespace velorin {

std::string sanitize_utf8(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // The second byte's range is narrowed after 0xE0 and 0xF0 to refuse overlong forms,
            // and after 0xF4 to refuse values past the Unicode maximum.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Replace the maximal valid prefix of a broken sequence with one U+FFFD.
        std::size_t k = 1;
        for (; k <= need && i + k < in.size(); ++k) {
            const unsigned char b = byte(i + k);
            const unsigned char first_lo = k == 1 ? lo : 0x80;
            const unsigned char first_hi = k == 1 ? hi : 0xBF;
            if (b < first_lo || b > first_hi) break;
        }
        if (k == need + 1) {
            out.append(in.substr(i, need + 1));
        } else {
            out += kReplacement;
        }
        // Advancing by k, not need + 1, leaves the byte that broke the sequence to be read again
        // as a lead: E2 82 41 gives one replacement, then "A". A sequence cut off by the end of
        // the input also becomes one replacement.
        i += k;
    }
    return out;
}

bool wildcard_match(std::string_view pattern, std::string_view text, bool question_mark) {
    constexpr auto npos = std::string_view::npos;
    std::size_t p = 0, t = 0, star_p = npos, star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // star_p is the pattern index just after the star, and star_t is where the star's run
            // last ended; a later mismatch lets the star take one more byte and resumes from
            // star_p.
            star_p = ++p;
            star_t = t;
        } else if (p < pattern.size() &&
                   ((question_mark && pattern[p] == '?') || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star_p != npos) {
            p = star_p;
            t = ++star_t;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

}  // namespace velorin
