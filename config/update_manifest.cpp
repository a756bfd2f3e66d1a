/*
 * Supports the updater's check. fill_endpoint_template fills in the endpoint URL's placeholders.
 * read_release_manifest turns the JSON response into a ReleaseManifest holding either a
 * per-platform map or one url and signature pair. platform_keys and select_platform then pick the
 * entry for this install, and should_offer decides from the versions whether to offer it. The
 * reader returns the first problem as a message, checking dates with parse_rfc3339 and URLs with
 * parse_url. compare_for_update adds an ordering of build metadata after precedence.
 */
#include "update_manifest.hpp"

#include <algorithm>
#include <cstdio>

#include "url.hpp"
#include "text.hpp"

namespace velorin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Reads `count` digits at `pos`; none when a character is not a digit or the text ends.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    // Fails when fewer than count characters remain, so a text that stops mid-field is refused
    // instead of read past its end.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Century years are leap years only when divisible by 400.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12; parse_rfc3339 checks the month's range before calling this.
    return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

std::string json_type_name(const nlohmann::json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean `" + v.dump() + "`";
    if (v.is_number_integer()) return "integer `" + v.dump() + "`";
    if (v.is_number()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string " + v.dump();
    if (v.is_array()) return "sequence";
    return "map";
}

// Scalars carry their JSON text, so a number where a string was expected reads "invalid type:
// integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return "invalid type: " + json_type_name(v) + ", expected " + std::string(expected);
}

// A present, non-null member; optional keys may be written as null.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::expected<PlatformEntry, std::string> read_platform_entry(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ReleasePlatform"));
    PlatformEntry entry;
    // Both keys are required here, and a null value is refused as the wrong type, unlike the
    // optional keys read through member.
    for (const char* key : {"url", "signature"}) {
        const auto it = value.find(key);
        if (it == value.end()) return std::unexpected("missing field `" + std::string(key) + "`");
        if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
        (std::string_view(key) == "url" ? entry.url : entry.signature) = it->get<std::string>();
    }
    // The URL is only validated; the entry keeps the text as written.
    auto url = parse_url(entry.url);
    if (!url) return std::unexpected(url.error());
    return entry;
}

// Build-metadata identifiers: digits below words; equal values with more leading zeros higher.
std::strong_ordering compare_build(std::string_view a, std::string_view b) {
    // An empty build sorts below any non-empty one, and two empty builds are equal.
    if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
    const auto pa = split_dots(a);
    const auto pb = split_dots(b);
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        const bool na = all_digits(pa[i]);
        const bool nb = all_digits(pb[i]);
        if (na && nb) {
            const auto strip = [](std::string_view s) {
                const std::size_t first = s.find_first_not_of('0');
                return first == std::string_view::npos ? std::string_view() : s.substr(first);
            };
            const std::string_view va = strip(pa[i]);
            const std::string_view vb = strip(pb[i]);
            if (auto c = va.size() <=> vb.size(); c != 0) return c;
            if (auto c = va.compare(vb) <=> 0; c != 0) return c;
            // "007" and "7" both strip to "7", so the longer original text makes "007" the higher.
            if (auto c = pa[i].size() <=> pb[i].size(); c != 0) return c;
        } else if (na != nb) {
            // A numeric identifier ranks below a word, as it does in precedence.
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) {
            return c;
        }
    }
    return pa.size() <=> pb.size();
}

}  // namespace

PackageKind package_kind_from_setting(std::string_view setting) {
    for (std::string_view kind : {"deb", "rpm", "appimage", "msi", "nsis"}) {
        // A recognised setting sets both members to the same name; any other setting gives a
        // default PackageKind.
        if (setting == kind) return {std::string(kind), std::string(kind)};
    }
    return {};
}

std::expected<Rfc3339Time, std::string> parse_rfc3339(std::string_view text) {
    Rfc3339Time t;
    // Reads count digits at pos into out, and refuses values outside low to high with an error
    // naming the field.
    const auto field = [&](std::size_t pos, std::size_t count, int& out, int low, int high,
                           const char* what) -> std::expected<void, std::string> {
        const auto value = digits(text, pos, count);
        if (!value || *value < low || *value > high) {
            return std::unexpected("invalid " + std::string(what));
        }
        out = *value;
        return {};
    };
    const auto sep = [&](std::size_t pos, std::string_view allowed) {
        return pos < text.size() && allowed.find(text[pos]) != std::string_view::npos;
    };
    // Fields sit at fixed positions in YYYY-MM-DDTHH:MM:SS, each exactly its width, so a one-digit
    // month or hour is refused.
    if (auto r = field(0, 4, t.year, 0, 9999, "year"); !r) return std::unexpected(r.error());
    if (!sep(4, "-")) return std::unexpected("invalid separator after the year");
    if (auto r = field(5, 2, t.month, 1, 12, "month"); !r) return std::unexpected(r.error());
    if (!sep(7, "-")) return std::unexpected("invalid separator after the month");
    if (auto r = field(8, 2, t.day, 1, 31, "day"); !r) return std::unexpected(r.error());
    // The day is checked against its month only after both are read, so a 31st in a 30-day month,
    // or a 29th of February outside a leap year, is refused.
    if (t.day > days_in_month(t.year, t.month)) return std::unexpected("invalid day");
    if (!sep(10, "Tt")) return std::unexpected("invalid separator between date and time");
    if (auto r = field(11, 2, t.hour, 0, 23, "hour"); !r) return std::unexpected(r.error());
    if (!sep(13, ":")) return std::unexpected("invalid separator after the hour");
    if (auto r = field(14, 2, t.minute, 0, 59, "minute"); !r) return std::unexpected(r.error());
    if (!sep(16, ":")) return std::unexpected("invalid separator after the minute");
    if (auto r = field(17, 2, t.second, 0, 59, "second"); !r) return std::unexpected(r.error());
    std::size_t pos = 19;
    if (sep(pos, ".")) {
        ++pos;
        const std::size_t start = pos;
        // Each fraction digit is worth a tenth of the one before: ".25" gives 2·10^8 + 5·10^7 =
        // 250 000 000 nanoseconds. After nine digits, scale is 0.
        std::uint32_t scale = 100'000'000;
        while (pos < text.size() && is_digit(text[pos])) {
            // Digits past nanoseconds carry nothing.
            t.nanosecond += static_cast<std::uint32_t>(text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::unexpected("invalid fraction of a second");
    }
    // The time must end with "Z", "z" or a ±HH:MM offset; with none of these the text is refused
    // rather than read as local time.
    if (sep(pos, "Zz")) {
        ++pos;
    } else if (sep(pos, "+-")) {
        // An offset of "-05:30" gives -(5·60 + 30) = -330 minutes, and pos then moves past its six
        // characters.
        const int sign = text[pos] == '-' ? -1 : 1;
        int hours = 0;
        int minutes = 0;
        if (auto r = field(pos + 1, 2, hours, 0, 23, "offset hour"); !r) return std::unexpected(r.error());
        if (!sep(pos + 3, ":")) return std::unexpected("invalid separator in the offset");
        if (auto r = field(pos + 4, 2, minutes, 0, 59, "offset minute"); !r) {
            return std::unexpected(r.error());
        }
        t.offset_minutes = sign * (hours * 60 + minutes);
        pos += 6;
    } else {
        return std::unexpected("missing offset");
    }
    // Anything after the offset, whitespace included, is refused.
    if (pos != text.size()) return std::unexpected("unexpected trailing characters");
    return t;
}

std::string format_rfc3339(const Rfc3339Time& t) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    std::string out = buffer;
    // The fraction is written only when it is non-zero, with trailing zeros trimmed, so 250 000
    // 000 prints as ".25".
    if (t.nanosecond != 0) {
        std::snprintf(buffer, sizeof buffer, ".%09u", t.nanosecond);
        std::string fraction = buffer;
        while (fraction.back() == '0') fraction.pop_back();
        out += fraction;
    }
    // A zero offset is always written as "Z", so input of "+00:00" or "-00:00" both come back as
    // "Z".
    if (t.offset_minutes == 0) {
        out += 'Z';
    } else {
        const int magnitude = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
        std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", t.offset_minutes < 0 ? '-' : '+',
                      magnitude / 60, magnitude % 60);
        out += buffer;
    }
    return out;
}

std::expected<ReleaseManifest, std::string> read_release_manifest(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct RemoteRelease"));
    ReleaseManifest manifest;

    const auto version = value.find("version");
    const auto name = value.find("name");
    // "name" is read as another spelling of "version"; having both is refused rather than picking
    // one.
    if (version != value.end() && name != value.end()) {
        return std::unexpected(std::string("duplicate field `version`"));
    }
    const auto found = version != value.end() ? version : name;
    if (found == value.end()) return std::unexpected(std::string("missing field `version`"));
    if (!found->is_string()) return std::unexpected(invalid_type(*found, "a string"));
    std::string_view text = found->get_ref<const std::string&>();
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    auto parsed = parse_semver(text);
    if (!parsed) return std::unexpected(parsed.error());
    manifest.version = std::move(*parsed);

    if (const auto* notes = member(value, "notes")) {
        if (!notes->is_string()) return std::unexpected(invalid_type(*notes, "a string"));
        manifest.notes = notes->get<std::string>();
    }
    if (const auto* date = member(value, "pub_date")) {
        if (!date->is_string()) return std::unexpected(invalid_type(*date, "a string"));
        auto when = parse_rfc3339(date->get_ref<const std::string&>());
        if (!when) return std::unexpected("invalid value for `pub_date`: " + when.error());
        manifest.pub_date = *when;
    }
    // A non-null "platforms" decides the shape of the response. When present, it is the only
    // source of entries and the top-level "url" and "signature" are not read; otherwise those two
    // fields are required.
    if (const auto* platforms = member(value, "platforms")) {
        if (!platforms->is_object()) return std::unexpected(invalid_type(*platforms, "a map"));
        std::map<std::string, PlatformEntry> entries;
        for (const auto& [key, item] : platforms->items()) {
            auto entry = read_platform_entry(item);
            if (!entry) return std::unexpected(entry.error());
            entries.emplace(key, std::move(*entry));
        }
        manifest.platforms = std::move(entries);
    } else {
        const auto* url = member(value, "url");
        if (url == nullptr) {
            return std::unexpected(std::string("the `url` field was not set on the updater response"));
        }
        if (!url->is_string()) return std::unexpected(invalid_type(*url, "a string"));
        const auto* signature = member(value, "signature");
        if (signature == nullptr) {
            return std::unexpected(
                std::string("the `signature` field was not set on the updater response"));
        }
        if (!signature->is_string()) return std::unexpected(invalid_type(*signature, "a string"));
        auto parsed_url = parse_url(url->get_ref<const std::string&>());
        if (!parsed_url) return std::unexpected(parsed_url.error());
        // This reader sets single only when platforms is absent, which select_platform relies on.
        manifest.single = PlatformEntry{url->get<std::string>(), signature->get<std::string>()};
    }
    return manifest;
}

std::string encode_version_for_url(std::string_view version) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : version) {
        const auto c = static_cast<unsigned char>(ch);
        // Control bytes, bytes from 0x7F up, and "+" are percent-encoded in upper-case hex:
        // "1.0.0+b1" becomes "1.0.0%2Bb1".
        if (c < 0x20 || c >= 0x7F || c == '+') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string fill_endpoint_template(std::string_view url, const TemplateValues& values) {
    std::string text(url);
    const std::string version = encode_version_for_url(values.current_version);
    // Each placeholder is replaced in both its percent-encoded and its literal brace spelling,
    // since the URL may carry either; the version always goes in encoded.
    const std::pair<std::string_view, const std::string&> order[] = {
        {"%7B%7Bcurrent_version%7D%7D", version}, {"%7B%7Btarget%7D%7D", values.target},
        {"%7B%7Barch%7D%7D", values.arch},         {"%7B%7Bbundle_type%7D%7D", values.bundle_type},
        {"{{current_version}}", version},          {"{{target}}", values.target},
        {"{{arch}}", values.arch},                 {"{{bundle_type}}", values.bundle_type},
    };
    for (const auto& [placeholder, value] : order) replace_all(text, placeholder, value);
    return text;
}

std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       const std::optional<std::string>& installer_name,
                                       const std::optional<std::string>& caller_target) {
    // A target given by the caller replaces all derived keys, so only that one key is tried.
    if (caller_target) return {*caller_target};
    const std::string base = std::string(target) + "-" + std::string(arch);
    std::vector<std::string> keys;
    // The most specific key comes first: target "linux", arch "x86_64" and installer "deb" give
    // "linux-x86_64-deb", then "linux-x86_64".
    if (installer_name) keys.push_back(base + "-" + *installer_name);
    keys.push_back(base);
    return keys;
}

std::expected<PlatformEntry, std::string> select_platform(
    const ReleaseManifest& manifest, const std::vector<std::string>& keys,
    const std::optional<std::string>& caller_target) {
    // Without a platforms map, the single entry is returned whatever the keys are.
    if (!manifest.platforms) return *manifest.single;
    for (const std::string& key : keys) {
        if (const auto it = manifest.platforms->find(key); it != manifest.platforms->end()) {
            return it->second;
        }
    }
    // The error names the caller's target when one was given; otherwise it lists every key tried,
    // as in ["linux-x86_64-deb", "linux-x86_64"].
    if (caller_target) {
        return std::unexpected("the platform `" + *caller_target +
                               "` was not found in the response `platforms` object");
    }
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) list += ", ";
        list += "\"" + keys[i] + "\"";
    }
    list += "]";
    return std::unexpected("None of the fallback platforms `" + list +
                           "` were found in the response `platforms` object");
}

std::strong_ordering compare_for_update(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = compare_precedence(a, b); c != 0) return c;
    // Build metadata only breaks ties: 1.0.0+2 ranks above 1.0.0+1 here, though their precedence
    // is equal.
    return compare_build(a.build, b.build);
}

bool should_offer(const SemanticVersion& current, const SemanticVersion& release,
                  bool allow_downgrades) {
    // With downgrades allowed, any difference in text form, build metadata included, offers the
    // release, even an older one.
    if (allow_downgrades) return current.to_string() != release.to_string();
    // Otherwise only a strictly newer release is offered; an equal one is not.
    return compare_for_update(release, current) > 0;
}

}  // namespace velorin
