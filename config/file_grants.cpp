#include "file_grants.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace velorin {

namespace {

constexpr std::string_view kInvalidUrl = "URL is not a valid path";

bool is_dot_part(std::string_view part) { return part == "." || part == ".."; }

// Non-empty parts of a "/"-separated text.
std::vector<std::string_view> split_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string join_absolute(const std::vector<std::string>& parts, std::size_t count) {
    if (count == 0) return "/";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += '/';
        out += parts[i];
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// One byte against the single-byte matcher at pattern[p] ("?", a class or a literal);
// `next` is the position after it.
bool match_one(std::string_view pattern, std::size_t p, unsigned char c, std::size_t& next) {
    if (pattern[p] == '?') {
        next = p + 1;
        return true;
    }
    if (pattern[p] == '[') {
        std::size_t j = p + 1;
        const bool negate = j < pattern.size() && pattern[j] == '!';
        if (negate) ++j;
        const std::size_t first = j;
        // A "]" right after the opening is a member; an unclosed "[" is a literal.
        std::size_t close = pattern.find(']', first + 1);
        if (first < pattern.size() && close != std::string_view::npos) {
            bool member = false;
            for (std::size_t k = first; k < close; ++k) {
                const auto lo = static_cast<unsigned char>(pattern[k]);
                if (k + 2 < close && pattern[k + 1] == '-') {
                    const auto hi = static_cast<unsigned char>(pattern[k + 2]);
                    if (c >= lo && c <= hi) member = true;
                    k += 2;
                } else if (c == lo) {
                    member = true;
                }
            }
            next = close + 1;
            return member != negate;
        }
    }
    next = p + 1;
    return static_cast<unsigned char>(pattern[p]) == c;
}

// One path part against one pattern part; "*" stays within the part.
bool match_part(std::string_view pattern, std::string_view text) {
    if (is_dot_part(text)) return pattern == text;
    constexpr auto npos = std::string_view::npos;
    std::size_t p = 0, t = 0, star_p = npos, star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_p = ++p;
            star_t = t;
            continue;
        }
        std::size_t next = 0;
        if (p < pattern.size() && match_one(pattern, p, static_cast<unsigned char>(text[t]), next)) {
            p = next;
            ++t;
            continue;
        }
        if (star_p == npos) return false;
        p = star_p;
        t = ++star_t;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The parts of an absolute path after "." and ".." (a ".." at the top stays at the top).
std::vector<std::string> lexical_parts(std::string_view path) {
    std::vector<std::string> parts;
    for (std::string_view part : split_parts(path)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
    return parts;
}

// Where the system would find the path: the real path of its longest existing beginning,
// then the parts that do not exist yet. None when a part exists but cannot be resolved
// (a dangling or looping link, an unreadable folder): creating through it could land anywhere.
std::optional<std::string> physical(const std::vector<std::string>& parts) {
    // Every beginning is a beginning of the whole path: one string, no copy per beginning.
    const std::string whole = join_absolute(parts, parts.size());
    std::vector<std::size_t> ends(parts.size() + 1, 1);  // the root "/" alone
    for (std::size_t i = 0, at = 0; i < parts.size(); ++i) {
        at += 1 + parts[i].size();
        ends[i + 1] = at;
    }
    for (std::size_t k = parts.size() + 1; k-- > 0;) {
        // The system refuses a path this long; trying would cost a copy for nothing.
        if (ends[k] >= PATH_MAX) continue;
        auto real = real_path(whole.substr(0, ends[k]));
        if (!real) continue;
        if (k < parts.size()) {
            struct stat st {};
            if (ends[k + 1] >= PATH_MAX) return std::nullopt;
            const std::string missing = whole.substr(0, ends[k + 1]);
            if (::lstat(missing.c_str(), &st) == 0) return std::nullopt;
            if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        }
        std::string out = *real;
        for (std::size_t i = k; i < parts.size(); ++i) {
            if (out.back() != '/') out += '/';
            out += parts[i];
        }
        return out;
    }
    return std::nullopt;
}

// Glob patterns run over a path one part at a time, keeping the places each pattern can be
// at: a part costs the patterns' lengths once, so a path is checked in time linear in its
// length, with every beginning a ".." returns to checked on the way (the places are kept
// per depth). Same rules as glob_match for absolute patterns and paths.
class PartMatcher {
public:
    using Places = std::vector<char>;

    explicit PartMatcher(const std::vector<std::string>& patterns) {
        for (const std::string& pattern : patterns) {
            Pattern p;
            p.absolute = pattern.starts_with('/');
            p.parts = split_parts(pattern);
            p.first = width_;
            width_ += p.parts.size() + 1;
            patterns_.push_back(std::move(p));
        }
    }

    [[nodiscard]] Places start() const {
        Places places(width_, 0);
        for (const Pattern& p : patterns_) {
            if (p.absolute) reach(p, places, 0);
        }
        return places;
    }

    [[nodiscard]] Places step(const Places& from, std::string_view part) const {
        Places to(width_, 0);
        for (const Pattern& p : patterns_) {
            for (std::size_t i = 0; i < p.parts.size(); ++i) {
                if (from[p.first + i] == 0) continue;
                if (p.parts[i] == "**") {
                    // "**" takes one more part, never a "." or "..".
                    if (!is_dot_part(part)) reach(p, to, i);
                } else if (match_part(p.parts[i], part)) {
                    reach(p, to, i + 1);
                }
            }
        }
        return to;
    }

    [[nodiscard]] bool any_matches(const Places& places) const {
        return std::ranges::any_of(patterns_, [&](const Pattern& p) {
            return places[p.first + p.parts.size()] != 0;
        });
    }

    [[nodiscard]] bool matches_any(std::string_view path) const {
        if (!path.starts_with('/')) return false;
        Places places = start();
        for (std::string_view part : split_parts(path)) places = step(places, part);
        return any_matches(places);
    }

private:
    struct Pattern {
        bool absolute = false;
        std::vector<std::string_view> parts;
        std::size_t first = 0;
    };
    // Place i and the places after any "**" that can take no part at all.
    static void reach(const Pattern& p, Places& places, std::size_t i) {
        places[p.first + i] = 1;
        while (i < p.parts.size() && p.parts[i] == "**") places[p.first + ++i] = 1;
    }

    std::vector<Pattern> patterns_;
    std::size_t width_ = 0;
};

}  // namespace

std::string quote_path(std::string_view path) {
    constexpr std::size_t kShown = 300;
    if (path.size() <= kShown) return std::string(path);
    std::size_t cut = kShown;
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
    return std::string(path.substr(0, cut)) + "\xE2\x80\xA6";
}

std::expected<std::string, std::string> path_from_argument(std::string_view argument) {
    constexpr std::string_view kScheme = "file:";
    const bool is_file_url =
        argument.size() >= kScheme.size() &&
        std::ranges::equal(argument.substr(0, kScheme.size()), kScheme,
                           [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (!is_file_url) return std::string(argument);

    std::string_view rest = argument.substr(kScheme.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        // Another machine's file is no local path.
        if (!host.empty() && host != "localhost") return std::unexpected(std::string(kInvalidUrl));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (!rest.starts_with('/')) return std::unexpected(std::string(kInvalidUrl));

    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        if (i + 2 >= rest.size()) return std::unexpected(std::string(kInvalidUrl));
        const int hi = hex_value(rest[i + 1]);
        const int lo = hex_value(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::unexpected(std::string(kInvalidUrl));
        const char byte = static_cast<char>(hi * 16 + lo);
        // A name cannot hold a "/": an encoded one names no path.
        if (byte == '/') return std::unexpected(std::string(kInvalidUrl));
        path += byte;
        i += 2;
    }
    return path;
}

std::optional<std::string> normalise_path(std::string_view path) {
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    for (std::string_view part : split_parts(path)) {
        if (part == "..") return std::nullopt;
        if (part != ".") parts.emplace_back(part);
    }
    return join_absolute(parts, parts.size());
}

std::string escape_glob(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '*': out += "[*]"; break;
            case '?': out += "[?]"; break;
            case '[': out += "[[]"; break;
            case ']': out += "[]]"; break;
            default: out += c;
        }
    }
    return out;
}

bool glob_match(std::string_view pattern, std::string_view path) {
    if (pattern.starts_with('/') != path.starts_with('/')) return false;
    const auto pat = split_parts(pattern);
    const auto text = split_parts(path);
    constexpr auto npos = std::size_t(-1);
    std::size_t p = 0, t = 0, star_p = npos, star_t = 0;
    while (t < text.size()) {
        if (p < pat.size() && pat[p] == "**") {
            star_p = ++p;
            star_t = t;
            continue;
        }
        if (p < pat.size() && match_part(pat[p], text[t])) {
            ++p;
            ++t;
            continue;
        }
        // "**" takes one more part, never a "." or "..".
        if (star_p == npos || is_dot_part(text[star_t])) return false;
        p = star_p;
        t = ++star_t;
    }
    while (p < pat.size() && pat[p] == "**") ++p;
    return p == pat.size();
}

bool FileAccessGrants::add(std::vector<std::string>& list, std::string_view path, Kind kind) {
    const auto lexical_form = normalise_path(path);
    if (!lexical_form) return false;
    std::vector<std::string> forms{*lexical_form};
    // The picked path may go through links: its real path is granted too, since every check
    // also asks for the real path. (No long-path prefix exists on this system.)
    if (auto real = real_path(*lexical_form); real && *real != *lexical_form) {
        forms.push_back(std::move(*real));
    }
    std::vector<std::string> patterns;
    for (const std::string& form : forms) {
        const std::string literal = escape_glob(form);
        patterns.push_back(literal);
        if (kind != Kind::file) {
            const std::string sep = form == "/" ? "" : "/";
            patterns.push_back(literal + sep + (kind == Kind::recursive_folder ? "**" : "*"));
        }
    }
    const std::lock_guard lock(mutex_);
    for (std::string& pattern : patterns) {
        if (std::ranges::find(list, pattern) == list.end()) list.push_back(std::move(pattern));
    }
    return true;
}

bool FileAccessGrants::grant_file(std::string_view path) { return add(allowed_, path, Kind::file); }

bool FileAccessGrants::grant_folder(std::string_view path, bool recursive) {
    return add(allowed_, path, recursive ? Kind::recursive_folder : Kind::folder);
}

bool FileAccessGrants::deny_folder(std::string_view path, bool recursive) {
    return add(denied_, path, recursive ? Kind::recursive_folder : Kind::folder);
}

std::expected<std::string, CallError> FileAccessGrants::check(std::string_view argument) const {
    if (argument.size() > kMaxPathArgument) {
        return fail(ErrorKind::forbidden, "forbidden path: " + quote_path(argument));
    }
    auto native = path_from_argument(argument);
    if (!native) return fail(ErrorKind::invalid_argument, std::move(native.error()));
    const auto forbidden = [&] {
        return fail(ErrorKind::forbidden, "forbidden path: " + quote_path(*native));
    };
    if (!native->starts_with('/') || native->find('\0') != std::string::npos) return forbidden();

    const std::vector<std::string> parts = lexical_parts(*native);
    // Resolved before taking the lock: it reads the disk.
    const auto real = physical(parts);
    if (!real) return forbidden();

    const std::lock_guard lock(mutex_);
    const PartMatcher allow(allowed_), deny(denied_);
    const auto allowed = [&](const PartMatcher::Places& a, const PartMatcher::Places& d) {
        return allow.any_matches(a) && !deny.any_matches(d);
    };
    // The places after each part of the lexical path so far; a ".." goes back one and may not
    // step out of what is granted, even when the path comes back in.
    std::vector<std::pair<PartMatcher::Places, PartMatcher::Places>> depth{{allow.start(), deny.start()}};
    for (std::string_view part : split_parts(*native)) {
        if (part == ".") continue;
        if (part == "..") {
            if (depth.size() > 1) depth.pop_back();
            if (!allowed(depth.back().first, depth.back().second)) return forbidden();
            continue;
        }
        depth.emplace_back(allow.step(depth.back().first, part), deny.step(depth.back().second, part));
    }
    if (!allowed(depth.back().first, depth.back().second)) return forbidden();
    if (!allow.matches_any(*real) || deny.matches_any(*real)) return forbidden();
    return join_absolute(parts, parts.size());
}

std::vector<std::string> FileAccessGrants::allowed_patterns() const {
    const std::lock_guard lock(mutex_);
    return allowed_;
}

std::vector<std::string> FileAccessGrants::denied_patterns() const {
    const std::lock_guard lock(mutex_);
    return denied_;
}

}  // namespace velorin
