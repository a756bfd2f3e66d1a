/*
 * Exercises the pure parts of the update check: filling endpoint URL templates, mapping package
 * kinds, reading and writing RFC 3339 times, parsing release manifests with their error texts,
 * choosing a platform entry, and deciding whether a release is offered. Each test feeds fixed
 * inputs and compares them with exact outputs or error messages, so the wording of messages is
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include "update_manifest.hpp"

namespace velorin {
namespace {

using nlohmann::json;

// Parses a version the test knows to be valid; .value() throws if it is not, failing the test.
SemanticVersion v(std::string_view text) { return parse_semver(text).value(); }

TEST(EndpointTemplate, FillsPlainAndEncodedPlaceholdersEverywhere) {
    // In the order current version, target, arch and bundle type, as the cases fill them.
    const TemplateValues values{"2.1.2+build.7", "linux", "x86_64", "deb"};
    struct Case {
        std::string url, expected;
    };
    // Placeholders are replaced both as {{name}} and in their percent-encoded form, every
    // occurrence is filled, only the version is encoded ('+' becomes %2B), and an unknown name is
    // left as written.
    const Case cases[] = {
        {"https://u.example/updater/{{target}}/{{arch}}/{{current_version}}",
         "https://u.example/updater/linux/x86_64/2.1.2%2Bbuild.7"},
        {"https://u.example/updater/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
         "https://u.example/updater/linux/x86_64/2.1.2%2Bbuild.7"},
        {"https://u.example/{{bundle_type}}?v={{current_version}}&again={{current_version}}",
         "https://u.example/deb?v=2.1.2%2Bbuild.7&again=2.1.2%2Bbuild.7"},
        {"https://u.example/%7B%7Bbundle_type%7D%7D/{{target}}{{target}}", "https://u.example/deb/linuxlinux"},
        {"https://u.example/{{unknown}}", "https://u.example/{{unknown}}"},
    };
    for (const Case& c : cases) EXPECT_EQ(fill_endpoint_template(c.url, values), c.expected) << c.url;
}

TEST(EndpointTemplate, VersionEncodingTouchesOnlyControlsPlusAndNonAscii) {
    EXPECT_EQ(encode_version_for_url("2.1.2"), "2.1.2");
    EXPECT_EQ(encode_version_for_url("1.0.0-rc.1+a-b"), "1.0.0-rc.1%2Ba-b");
    // Seven bytes: a, 0x01, 0x7F, the two UTF-8 bytes of é, a space and '/'; the four control or
    // non-ASCII bytes each become %XX while the space and slash stay.
    EXPECT_EQ(encode_version_for_url(std::string("a\x01\x7F\xC3\xA9 /", 7)), "a%01%7F%C3%A9 /");
}

TEST(PackageKind, OnlyTheKnownKindsHaveAnInstallerName) {
    // Each known kind maps to itself for both the bundle type and the installer name.
    for (const char* kind : {"deb", "rpm", "appimage", "msi", "nsis"}) {
        const PackageKind k = package_kind_from_setting(kind);
        EXPECT_EQ(k.bundle_type, kind);
        EXPECT_EQ(k.installer_name, kind);
    }
    // Matching is exact: empty, upper-case, unlisted or padded names all give bundle type unknown
    // and no installer name.
    for (const char* other : {"", "DEB", "exe", "deb "}) {
        EXPECT_EQ(package_kind_from_setting(other).bundle_type, "unknown") << other;
        EXPECT_FALSE(package_kind_from_setting(other).installer_name.has_value()) << other;
    }
}

TEST(Rfc3339, ReadsAndWritesBack) {
    struct Case {
        std::string in, out;
    };
    // Output uses upper-case T and Z, drops trailing zeros of the fraction (.120 becomes .12 and
    // .000 disappears), keeps at most nine fraction digits, and writes a zero offset as Z.
    const Case cases[] = {
        {"2024-03-05T10:20:30.000Z", "2024-03-05T10:20:30Z"},
        {"2024-03-05t10:20:30z", "2024-03-05T10:20:30Z"},
        {"2024-03-05T10:20:30.120Z", "2024-03-05T10:20:30.12Z"},
        {"2024-03-05T10:20:30.123456789123+02:00", "2024-03-05T10:20:30.123456789+02:00"},
        {"2024-02-29T00:00:00-05:30", "2024-02-29T00:00:00-05:30"},
        {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00Z"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_rfc3339(c.in);
        ASSERT_TRUE(parsed.has_value()) << c.in << ": " << parsed.error();
        EXPECT_EQ(format_rfc3339(*parsed), c.out);
    }
    // Refused in turn: 29 February of a non-leap year, month 13, a space separator, hour 24, no
    // offset, an empty fraction, trailing text, a one-digit month and an offset without a colon.
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01 00:00:00Z",
                            "2024-01-01T24:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
                            "2024-01-01T00:00:00Zx", "2024-1-01T00:00:00Z", "2024-01-01T00:00:00+0100"}) {
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
    }
}

TEST(ReleaseManifest, ReadsBothFormsAndStripsTheLeadingV) {
    // Every leading v is stripped, both of them in vv2.2.0, and a top-level url and signature give
    // the single form with no platforms map.
    const auto dynamic = read_release_manifest(json::parse(
        R"({"version":"vv2.2.0","notes":"New","pub_date":"2024-01-02T03:04:05Z","url":"https://d.example/a.exe","signature":"sig"})"));
    ASSERT_TRUE(dynamic.has_value()) << dynamic.error();
    EXPECT_EQ(dynamic->version.to_string(), "2.2.0");
    EXPECT_EQ(dynamic->notes, "New");
    EXPECT_FALSE(dynamic->platforms.has_value());
    EXPECT_EQ(dynamic->single->url, "https://d.example/a.exe");

    // name serves as the version field, and a null notes or pub_date reads as absent.
    const auto by_name = read_release_manifest(json::parse(
        R"({"name":"2.3.0","notes":null,"pub_date":null,"platforms":{"linux-x86_64":{"url":"https://d.example/x","signature":"s"}}})"));
    ASSERT_TRUE(by_name.has_value()) << by_name.error();
    EXPECT_EQ(by_name->version.to_string(), "2.3.0");
    EXPECT_FALSE(by_name->notes.has_value());
    EXPECT_FALSE(by_name->pub_date.has_value());
    EXPECT_EQ(by_name->platforms->at("linux-x86_64").signature, "s");
}

TEST(ReleaseManifest, EachFaultHasItsText) {
    struct Case {
        std::string json, error;
    };
    // A missing top-level url or signature, or a null url, gives the updater-response texts, while
    // the same fields missing inside a platform entry give missing-field texts; having both
    // version and name is reported as a duplicate version.
    const Case cases[] = {
        {R"({"url":"https://d/x","signature":"s"})", "missing field `version`"},
        {R"({"version":"2.0.0","name":"2.0.0","url":"https://d/x","signature":"s"})", "duplicate field `version`"},
        {R"({"version":"2.0.0"})", "the `url` field was not set on the updater response"},
        {R"({"version":"2.0.0","url":"https://d/x"})", "the `signature` field was not set on the updater response"},
        {R"({"version":"2.0.0","url":null,"signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"2.0.0","platforms":{"k":{"url":"https://d/x"}}})", "missing field `signature`"},
        {R"({"version":"2.0.0","platforms":{"k":{"signature":"s"}}})", "missing field `url`"},
        {R"({"version":"2.0.0","pub_date":"yesterday","url":"https://d/x","signature":"s"})",
         "invalid value for `pub_date`: invalid year"},
        {R"({"version":2,"url":"https://d/x","signature":"s"})", "invalid type: integer `2`, expected a string"},
        {R"({"version":"2.0","url":"https://d/x","signature":"s"})", "expected major.minor.patch"},
    };
    for (const Case& c : cases) {
        const auto read = read_release_manifest(json::parse(c.json));
        ASSERT_FALSE(read.has_value()) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
    // Not an absolute URL: the URL reader's text names it.
    const auto relative = read_release_manifest(json::parse(R"({"version":"2.0.0","url":"/x.exe","signature":"s"})"));
    ASSERT_FALSE(relative.has_value());
    EXPECT_NE(relative.error().find("/x.exe"), std::string::npos) << relative.error();
    // A JSON array is not a manifest object and is refused.
    EXPECT_FALSE(read_release_manifest(json::array()).has_value());
}

TEST(PlatformSelection, KeysInOrderAndTheirFailureTexts) {
    // With a bundle type the bundle-specific key comes before the plain target-arch key, and a
    // custom target replaces both.
    EXPECT_EQ(platform_keys("linux", "x86_64", std::string("deb"), std::nullopt),
              (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
    EXPECT_EQ(platform_keys("windows", "x86_64", std::nullopt, std::nullopt),
              (std::vector<std::string>{"windows-x86_64"}));
    EXPECT_EQ(platform_keys("linux", "x86_64", std::string("deb"), std::string("mine")),
              (std::vector<std::string>{"mine"}));

    const auto manifest = [](std::string platforms) {
        return read_release_manifest(json::parse(R"({"version":"1.0.0","platforms":)" + platforms + "}")).value();
    };
    const auto keys = platform_keys("windows", "x86_64", std::string("nsis"), std::nullopt);
    const auto both = manifest(R"({"windows-x86_64":{"url":"https://d/plain","signature":"1"},
                                   "windows-x86_64-nsis":{"url":"https://d/nsis","signature":"2"}})");
    // The first key found in order wins, so the nsis entry beats the plain one.
    EXPECT_EQ(select_platform(both, keys, std::nullopt)->url, "https://d/nsis");
    const auto plain = manifest(R"({"windows-x86_64":{"url":"https://d/plain","signature":"1"}})");
    EXPECT_EQ(select_platform(plain, keys, std::nullopt)->url, "https://d/plain");
    const auto other = manifest(R"({"windows-aarch64":{"url":"https://d/arm","signature":"1"}})");
    // When no key is found the error lists every fallback key tried, while with a custom target
    // the text names only that key.
    EXPECT_EQ(select_platform(other, keys, std::nullopt).error(),
              "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found "
              "in the response `platforms` object");
    EXPECT_EQ(select_platform(other, {"mine"}, std::string("mine")).error(),
              "the platform `mine` was not found in the response `platforms` object");
    const auto dynamic = read_release_manifest(
        json::parse(R"({"version":"1.0.0","url":"https://d/any","signature":"s"})")).value();
    // A manifest in the single form answers with its one URL whatever the keys are.
    EXPECT_EQ(select_platform(dynamic, keys, std::nullopt)->url, "https://d/any");
}

TEST(UpdateDecision, PrecedenceThenBuildMetadata) {
    struct Case {
        std::string release;
        bool offered;
    };
    const SemanticVersion current = v("2.1.2");
    // Without downgrades only a strictly higher release is offered: versions compare numerically
    // (2.1.10 is above 2.1.2), a pre-release is below its release, and build metadata counts, so
    // 2.1.2+1 is offered over 2.1.2.
    const Case cases[] = {
        {"2.2.0", true},  {"2.1.3", true},          {"3.0.0", true},   {"2.1.2", false},
        {"2.1.1", false}, {"2.1.2-beta.1", false},  {"2.1.2+1", true}, {"10.0.0", true},
        {"2.1.10", true}, {"1.99.99", false},
    };
    for (const Case& c : cases) EXPECT_EQ(should_offer(current, v(c.release), false), c.offered) << c.release;

    struct Order {
        std::string lower, higher;
    };
    // Numeric identifiers compare by value (beta.2 below beta.11, +2 below +10); for build
    // metadata, absent is below present, +01 is above +1, numbers are below letters, a longer list
    // is above its prefix, and A is below a. Pre-release decides before build, as rc.1+zzz below
    // rc.2+a shows.
    const Order orders[] = {
        {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0", "1.0.0+0"},              {"1.0.0+2", "1.0.0+10"},
        {"1.0.0+1", "1.0.0+01"},           {"1.0.0+9", "1.0.0+a"},
        {"1.0.0+a", "1.0.0+a.1"},          {"1.0.0+A", "1.0.0+a"},
        {"1.0.0-rc.1+zzz", "1.0.0-rc.2+a"},
    };
    for (const Order& o : orders) {
        EXPECT_TRUE(compare_for_update(v(o.lower), v(o.higher)) < 0) << o.lower << " < " << o.higher;
        EXPECT_TRUE(compare_for_update(v(o.higher), v(o.lower)) > 0) << o.higher << " > " << o.lower;
    }
    // Identical build metadata, leading zeros and all, compares equal.
    EXPECT_TRUE(compare_for_update(v("1.0.0+001"), v("1.0.0+001")) == 0);
}

TEST(UpdateDecision, DowngradesAllowedOfferAnyDifference) {
    const SemanticVersion current = v("2.1.2");
    // With downgrades allowed, any difference is offered, whether a lower version, a pre-release
    // or build metadata; only an identical version is not.
    EXPECT_TRUE(should_offer(current, v("2.0.0"), true));
    EXPECT_TRUE(should_offer(current, v("2.1.2-rc.1"), true));
    EXPECT_TRUE(should_offer(current, v("2.1.2+7"), true));
    EXPECT_FALSE(should_offer(current, v("2.1.2"), true));
}

}  // namespace
}  // namespace velorin
