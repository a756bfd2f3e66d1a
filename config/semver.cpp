/*
 * Parses, prints and orders semantic versions. parse_semver first takes off the build metadata
 * after the first "+", then the pre-release after the first "-" of what is left. It checks their
 * dot-separated identifiers before numeric_part parses the three core fields. compare_precedence
 * relies on parse_semver having refused leading zeros in numeric fields and in numeric pre-release
 * identifiers, which lets it compare digit strings by length and then by text.
 */
#include "semver.hpp"
#include "text.hpp"

#include <charconv>
#include <vector>

namespace velorin {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::expected<std::uint64_t, std::string> numeric_part(std::string_view s, std::string_view what) {
    if (!all_digits(s)) return std::unexpected("invalid " + std::string(what) + " number");
    // "0" is accepted, but "07" is refused.
    if (s.size() > 1 && s.front() == '0') {
        return std::unexpected(std::string(what) + " number has a leading zero");
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars reports out of range for values past the 64-bit maximum, such as
    // "18446744073709551616".
    if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::unexpected(std::string(what) + " number is too large");
    }
    return value;
}

}  // namespace

std::string SemanticVersion::to_string() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // When pre and build hold valid identifiers, the output parses back through parse_semver to an
    // equal version.
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::expected<SemanticVersion, std::string> parse_semver(std::string_view text) {
    SemanticVersion v;
    std::string_view core = text;
    // Splitting at "+" first keeps hyphens inside build metadata there: "1.2.3-rc.1+exp-2" gives
    // build "exp-2", pre "rc.1" and core "1.2.3".
    if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        // An empty build such as "1.0.0+", or one ending in a dot, splits into an empty
        // identifier, which identifier_chars refuses.
        for (std::string_view id : split_dots(v.build)) {
            if (!identifier_chars(id)) return std::unexpected("invalid build metadata");
        }
    }
    if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        for (std::string_view id : split_dots(v.pre)) {
            if (!identifier_chars(id)) return std::unexpected("invalid pre-release identifier");
            if (all_digits(id) && id.size() > 1 && id.front() == '0') {
                return std::unexpected("pre-release number has a leading zero");
            }
        }
    }
    const std::vector<std::string_view> parts = split_dots(core);
    // Two or four fields stop here; a leading "v" passes this count and then fails in numeric_part
    // as an invalid major number.
    if (parts.size() != 3) return std::unexpected("expected major.minor.patch");
    auto major = numeric_part(parts[0], "major");
    if (!major) return std::unexpected(major.error());
    auto minor = numeric_part(parts[1], "minor");
    if (!minor) return std::unexpected(minor.error());
    auto patch = numeric_part(parts[2], "patch");
    if (!patch) return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // When only one side has no pre-release, that side is the release and outranks the other:
    // 1.0.0 > 1.0.0-rc.1.
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const auto pa = split_dots(a.pre);
    const auto pb = split_dots(b.pre);
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        const bool na = all_digits(pa[i]);
        const bool nb = all_digits(pb[i]);
        if (na && nb) {
            // Compare as numbers without parsing: shorter digit strings are smaller.
            if (auto c = pa[i].size() <=> pb[i].size(); c != 0) return c;
            if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) return c;
        } else if (na != nb) {
            // Numeric identifiers sort below alphanumeric ones, so "1" < "alpha".
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) {
            return c;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher, so "alpha" < "alpha.1".
    return pa.size() <=> pb.size();
}

}  // namespace velorin
