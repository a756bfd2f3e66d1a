#pragma once
// The update check's pure half: endpoint templating, the release manifest, platform keys and
// the decision whether a release is offered.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "semver.hpp"

namespace velorin {

/// How the build was packaged: the `{{bundle_type}}` text and the platform-key suffix.
struct PackageKind {
    std::string bundle_type = "unknown";
    std::optional<std::string> installer_name;
};

/// Reads the build's package-kind setting ("deb", "rpm", "appimage", "msi", "nsis"); any other
/// text is no kind.
PackageKind package_kind_from_setting(std::string_view setting);

/// A calendar date and time with its UTC offset, as RFC 3339 writes it.
struct Rfc3339Time {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0;
};
/// The error is the reason, e.g. "invalid month".
std::expected<Rfc3339Time, std::string> parse_rfc3339(std::string_view text);
/// Zero offset as "Z"; a fraction only when it is not zero, without trailing zeros.
std::string format_rfc3339(const Rfc3339Time& time);

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct ReleaseManifest {
    SemanticVersion version;
    std::optional<std::string> notes;
    std::optional<Rfc3339Time> pub_date;
    /// Static form: entries by platform key. Dynamic form: none, and `single` holds the entry.
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<PlatformEntry> single;
};

/// Reads an endpoint's JSON answer; the error is the text the check reports.
std::expected<ReleaseManifest, std::string> read_release_manifest(const nlohmann::json& value);

/// What fills the URL placeholders.
struct TemplateValues {
    std::string current_version;  // as text, not yet percent-encoded
    std::string target;
    std::string arch;
    std::string bundle_type;
};
/// Replaces the placeholders, percent-encoded forms first, each wherever it occurs.
std::string fill_endpoint_template(std::string_view url, const TemplateValues& values);
/// Control bytes, DEL, "+" and every non-ASCII byte as %XX.
std::string encode_version_for_url(std::string_view version);

/// Keys tried in a static manifest, in order. A caller target is the only key.
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       const std::optional<std::string>& installer_name,
                                       const std::optional<std::string>& caller_target);
/// The entry for this platform, or the check's error text when none of the keys is present.
std::expected<PlatformEntry, std::string> select_platform(
    const ReleaseManifest& manifest, const std::vector<std::string>& keys,
    const std::optional<std::string>& caller_target);

/// Precedence including build metadata, which only decides between otherwise equal versions.
std::strong_ordering compare_for_update(const SemanticVersion& a, const SemanticVersion& b);
/// Whether `release` is offered over `current`.
bool should_offer(const SemanticVersion& current, const SemanticVersion& release,
                  bool allow_downgrades);

}  // namespace velorin
