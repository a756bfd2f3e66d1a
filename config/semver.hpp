#pragma once
// Semantic versions (major.minor.patch[-pre][+build]) with their precedence.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velorin {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // without the leading "-"
    std::string build;  // without the leading "+"; plays no part in precedence

    /// Text form, e.g. "2.1.2" or "2.2.0-rc.1+abc".
    [[nodiscard]] std::string to_string() const;
};

/// Parses a version; the error says what is wrong.
std::expected<SemanticVersion, std::string> parse_semver(std::string_view text);

/// Precedence order: build metadata is ignored, a pre-release sorts before its release.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace velorin
