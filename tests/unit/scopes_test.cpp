/*
 * Checks the URL and path gates: the opener scope built from the product permissions, an opener
 * scope made from hand-written allow and deny entries, the fixed shell-open pattern, and the
 * open-path scope of picked folders. Each table pairs an input with whether it passes and, on
 * refusal, expects the exact error text.
 */
#include <gtest/gtest.h>

#include "permissions.hpp"
#include "scopes.hpp"

namespace velorin {
namespace {

OpenerScope product_opener() {
    // Static, so the permission authority is built once and shared by every call; the opener
    // global scope is dereferenced, so it must exist.
    static const PermissionAuthority authority = build_permission_authority();
    return OpenerScope(*authority.global_scope("opener"));
}

TEST(OpenerScope, TheFourUrlEntries) {
    struct Case {
        std::string url;
        std::optional<std::string> program;
        bool allowed;
    };
    // The scheme must match exactly: an upper-case scheme, a leading space, or a single slash
    // after the colon are all refused.
    const std::vector<Case> cases = {
        {"https://example.org/a?b=c#d", {}, true},
        {"http://localhost:8080/", {}, true},
        {"mailto:avocat@example.org", {}, true},
        {"tel:+33123456789", {}, true},
        {"ftp://example.org/file", {}, false},
        {"file:///etc/passwd", {}, false},
        {"javascript:alert(1)", {}, false},
        {"HTTPS://example.org", {}, false},
        {" https://example.org", {}, false},
        {"https:/example.org", {}, false},
        {"https://example.org", "firefox", false},  // the entries name no program
        {"", {}, false},
    };
    const OpenerScope scope = product_opener();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto result = scope.check_open_url(c.url, c.program);
        if (c.allowed) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            ASSERT_FALSE(result.has_value());
            // The refusal text is the URL, with " with " and the program added only when a program
            // was given.
            EXPECT_EQ(result.error(), "Not allowed to open url " + c.url +
                                          (c.program ? " with " + *c.program : ""));
        }
    }
}

TEST(OpenerScope, DenyEntriesAndProgramEntries) {
    ServiceScope s;
    // Two allow entries: any https URL with no program, and docs URLs only with the viewer
    // program; the deny entry for evil URLs overrides the first allow.
    s.allow = {{{"url", "https://*"}}, {{"url", "https://docs.*"}, {"app", "viewer"}}};
    s.deny = {{{"url", "https://evil.*"}}};
    const OpenerScope scope(s);
    EXPECT_TRUE(scope.check_open_url("https://a.org"));
    EXPECT_FALSE(scope.check_open_url("https://evil.org"));
    EXPECT_TRUE(scope.check_open_url("https://docs.org/x", "viewer"));
    // An allow entry without an app does not cover a call that names a program, so a.org with
    // viewer is refused.
    EXPECT_EQ(scope.check_open_url("https://a.org", "viewer").error(),
              "Not allowed to open url https://a.org with viewer");
    EXPECT_FALSE(scope.check_open_url("https://docs.org/x", "other"));
    // A star can span slashes, but the text after the last star must match the end.
    EXPECT_TRUE(url_pattern_matches("a*b*c", "a/x/b/y/c"));
    EXPECT_FALSE(url_pattern_matches("a*b*c", "a/x/b/y/d"));
}

TEST(ShellOpen, TheFixedExpression) {
    // The same refusal text, quoting the pattern, is expected for every refused target.
    const std::string refusal =
        "Scoped command argument at position 0 was found, but failed regex validation "
        "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+";
    struct Case {
        std::string target;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://ab", true},
        {"https://example.org/x", true},
        {"http://ab", true},
        {"mailto:ab", true},
        {"tel:12", true},
        {"https://a", false},
        {"mailto:a", false},
        {"tel:1", false},
        {"https://-ab", false},
        {"https://a\n", false},
        {"file:///etc/passwd", false},
        {"ftp://ab", false},
        {"HTTPS://ab", false},
        {" https://ab", false},
        {"", false},
        {"https://ab" + std::string(1 << 20, 'x'), true},  // long targets do not overflow
    };
    for (const Case& c : cases) {
        // Only the first 40 characters go into the trace, so the 1 MiB case stays readable.
        SCOPED_TRACE(c.target.substr(0, 40));
        const auto result = check_shell_open(c.target);
        if (c.allowed) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), refusal);
        }
    }
}

TEST(OpenPathScope, OnlyPickedFoldersInTheirLexicalForm) {
    OpenPathScope scope;
    // Registering needs an absolute path with no ".." component; the trailing slash does not
    // change which folder is allowed.
    ASSERT_TRUE(scope.allow_open_path("/home/me/Pièces/"));
    EXPECT_FALSE(scope.allow_open_path("relative"));
    EXPECT_FALSE(scope.allow_open_path("/a/../b"));
    struct Case {
        std::string path;
        bool allowed;
    };
    // Only lexical forms count: doubled slashes and a trailing "." are accepted, but ".." is
    // refused even though it resolves to the same folder, and matching is case-sensitive.
    const std::vector<Case> cases = {
        {"/home/me/Pièces", true},
        {"/home/me//Pièces/.", true},
        {"/home/me/Pièces/sub", false},
        {"/home/me", false},
        {"/home/me/pièces", false},
        {"/home/me/Pièces/../Pièces", false},
        {"/home/me/Pièces\\", false},
        {std::string("/home/me/Pièces\0", 17), false},
        {"relative", false},
    };
    // The length-17 string keeps a trailing NUL: 16 UTF-8 bytes of the folder path, since è takes
    // two, plus the NUL, and it must be refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = scope.check_open_path(c.path);
        if (c.allowed) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "Not allowed to open path " + c.path);
        }
    }
}

}  // namespace
}  // namespace velorin
