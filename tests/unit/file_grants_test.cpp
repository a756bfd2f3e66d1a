/*
 * Tests file access checks against a real temporary tree and the helpers they rest on: quote_path,
 * path_from_argument, glob_match and escape_glob. The fixture builds the tree once per suite, with
 * names holding glob characters or backslashes and links pointing inside, outside and nowhere.
 * Rows write '@' for its root, which at() expands. Each table row starts from empty grants,
 * applies its grants (each must succeed), checks one path, and expects either a resolved path or a
 * forbidden error quoting the path. The last test reads the pattern list from a second thread
 * while grants are added, to check that each grant's patterns appear as one whole group.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "call_error_printing.hpp"
#include "file_grants.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;

// A real folder tree with links, made once for the whole suite.
class FileGrantsTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place. canonical resolves any link in the temporary folder's
    // path, so expected paths match the resolved ones the checks return.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/velorin-grants-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = fs::canonical(tmpl).string();
        // Pairs such as "d[ab]"/"da", "star*"/"starX" and "q?"/"qX" let the rows show that glob
        // characters in a granted name are taken literally; "back\\a.pdf" is a root file whose
        // name holds a backslash, next to the folder "back".
        for (const char* dir : {"dossier/sub/deeper", "dossier-secret", "outside", "d[ab]", "da",
                                "star*", "starX", "q?", "qX", "back", "Dossier-other"}) {
            fs::create_directories(root_ + "/" + dir);
        }
        for (const char* file :
             {"dossier/a.pdf", "dossier/b.pdf", "dossier/sub/deep.pdf", "dossier/sub/deeper/x.pdf",
              "dossier/x\\y.pdf", "dossier-secret/s.pdf", "outside/secret.txt", "d[ab]/f.pdf",
              "da/f.pdf", "star*/f.pdf", "starX/f.pdf", "q?/f.pdf", "qX/f.pdf", "back\\a.pdf",
              "back/a.pdf"}) {
            // The temporary stream writes one byte and closes at the end of the statement.
            std::ofstream(root_ + "/" + file) << "x";
        }
        // Relative link targets resolve from the link's own folder: link-out and escape-dir lead
        // into "outside", link-in stays in "dossier", dangling names a missing file, and "linked"
        // is a second name for "dossier".
        fs::create_symlink("../outside/secret.txt", root_ + "/dossier/link-out");
        fs::create_symlink("a.pdf", root_ + "/dossier/link-in");
        fs::create_symlink("../outside/missing.txt", root_ + "/dossier/dangling");
        fs::create_symlink("../outside", root_ + "/dossier/escape-dir");
        fs::create_symlink("dossier", root_ + "/linked");
    }
    // Also removes the many and link folders made by the last test.
    static void TearDownTestSuite() { fs::remove_all(root_); }

    // Replaces every '@' with the root; strings without '@', such as the relative row, pass
    // through unchanged.
    static std::string at(std::string_view relative) {
        std::string out;
        for (std::size_t i = 0; i < relative.size(); ++i) {
            if (relative[i] == '@') {
                out += root_;
            } else {
                out += relative[i];
            }
        }
        return out;
    }

    static inline std::string root_;
};

enum class G { file, folder, recursive, deny };
struct Grant {
    G kind;
    std::string path;
};
struct Row {
    std::string name;
    std::vector<Grant> grants;
    std::string path;
    // The path check must return this path, after '@' expansion.
    std::optional<std::string> use;  // none: refused
};

std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

TEST_F(FileGrantsTest, GrantAndPathTable) {
    // Each of the long paths has 60,000 parts: checked in linear time, every ".." included.
    const std::vector<Row> rows = {
        {"60,000 dot parts", {{G::folder, "@/dossier"}}, "@/dossier/" + repeat("./", 60000) + "a.pdf",
         "@/dossier/a.pdf"},
        {"30,000 times in and back out", {{G::recursive, "@/dossier"}},
         "@/dossier/sub" + repeat("/deeper/..", 30000) + "/deep.pdf", "@/dossier/sub/deep.pdf"},
        {"30,000 parts down, then up and out", {{G::recursive, "@/dossier"}},
         "@/dossier" + repeat("/x", 30000) + repeat("/..", 30001) + "/outside/secret.txt", {}},
        {"60,000 new parts", {{G::recursive, "@/dossier"}}, "@/dossier" + repeat("/n", 60000),
         "@/dossier" + repeat("/n", 60000)},
        {"60,000 new parts, no recursion", {{G::folder, "@/dossier"}},
         "@/dossier" + repeat("/n", 60000), {}},
        {"picked file", {{G::file, "@/dossier/a.pdf"}}, "@/dossier/a.pdf", "@/dossier/a.pdf"},
        {"sibling of a picked file", {{G::file, "@/dossier/a.pdf"}}, "@/dossier/b.pdf", {}},
        {"never granted, exists", {}, "@/dossier/a.pdf", {}},
        {"file in a picked folder", {{G::folder, "@/dossier"}}, "@/dossier/b.pdf",
         "@/dossier/b.pdf"},
        {"new file in a picked folder", {{G::folder, "@/dossier"}}, "@/dossier/new.pdf",
         "@/dossier/new.pdf"},
        {"read_dir of the picked folder", {{G::folder, "@/dossier"}}, "@/dossier", "@/dossier"},
        {"subfolder file, no recursion", {{G::folder, "@/dossier"}}, "@/dossier/sub/deep.pdf", {}},
        {"subfolder itself, no recursion", {{G::folder, "@/dossier"}}, "@/dossier/sub",
         "@/dossier/sub"},
        {"deep file, recursive", {{G::recursive, "@/dossier"}}, "@/dossier/sub/deeper/x.pdf",
         "@/dossier/sub/deeper/x.pdf"},
        {"sibling dossier-secret", {{G::recursive, "@/dossier"}}, "@/dossier-secret/s.pdf", {}},
        {"sibling folder itself", {{G::folder, "@/dossier"}}, "@/dossier-secret", {}},
        {"other letter case", {{G::folder, "@/dossier"}}, "@/Dossier/a.pdf", {}},
        {"other letter case of a file", {{G::file, "@/dossier/a.pdf"}}, "@/dossier/A.pdf", {}},
        {"backslash is no separator", {{G::folder, "@/back"}}, "@/back\\a.pdf", {}},
        {"backslash inside a name", {{G::folder, "@/dossier"}}, "@/dossier/x\\y.pdf",
         "@/dossier/x\\y.pdf"},
        {"granted/..", {{G::folder, "@/dossier"}}, "@/dossier/..", {}},
        {"granted/.. with the parent's file", {{G::recursive, "@/dossier"}},
         "@/dossier/../outside/secret.txt", {}},
        {"granted/sub/../../x", {{G::recursive, "@/dossier"}}, "@/dossier/sub/../../dossier/a.pdf",
         {}},
        {".. staying inside", {{G::folder, "@/dossier"}}, "@/dossier/sub/../a.pdf",
         "@/dossier/a.pdf"},
        {"dot and empty parts", {{G::folder, "@/dossier"}}, "@/dossier/./a.pdf//",
         "@/dossier/a.pdf"},
        {"link inside pointing outside", {{G::folder, "@/dossier"}}, "@/dossier/link-out", {}},
        {"link inside pointing inside", {{G::folder, "@/dossier"}}, "@/dossier/link-in",
         "@/dossier/link-in"},
        {"dangling link", {{G::folder, "@/dossier"}}, "@/dossier/dangling", {}},
        {"through a linked folder outside", {{G::recursive, "@/dossier"}},
         "@/dossier/escape-dir/secret.txt", {}},
        {"new file through a linked folder", {{G::recursive, "@/dossier"}},
         "@/dossier/escape-dir/new.txt", {}},
        {"folder granted through a link", {{G::folder, "@/linked"}}, "@/linked/a.pdf",
         "@/linked/a.pdf"},
        {"its real folder too", {{G::folder, "@/linked"}}, "@/dossier/b.pdf", "@/dossier/b.pdf"},
        {"name with [ab]", {{G::folder, "@/d[ab]"}}, "@/d[ab]/f.pdf", "@/d[ab]/f.pdf"},
        {"[ab] taken literally", {{G::folder, "@/d[ab]"}}, "@/da/f.pdf", {}},
        {"name with *", {{G::folder, "@/star*"}}, "@/star*/f.pdf", "@/star*/f.pdf"},
        {"* taken literally", {{G::folder, "@/star*"}}, "@/starX/f.pdf", {}},
        {"? taken literally", {{G::folder, "@/q?"}}, "@/qX/f.pdf", {}},
        {"name with ?", {{G::file, "@/q?/f.pdf"}}, "@/q?/f.pdf", "@/q?/f.pdf"},
        {"NUL", {{G::folder, "@/dossier"}}, std::string("@/dossier/a.pdf\0x", 17), {}},
        {"relative path", {{G::folder, "@/dossier"}}, "dossier/a.pdf", {}},
        {"file URL", {{G::folder, "@/dossier"}}, "file://@/dossier/a.pdf", "@/dossier/a.pdf"},
        {"file URL, encoded", {{G::folder, "@/d[ab]"}}, "file://@/d%5Bab%5D/f.pdf",
         "@/d[ab]/f.pdf"},
        {"denied below a recursive grant", {{G::recursive, "@"}, {G::deny, "@/dossier-secret"}},
         "@/dossier-secret/s.pdf", {}},
        {"next to the denied folder", {{G::recursive, "@"}, {G::deny, "@/dossier-secret"}},
         "@/outside/secret.txt",
         "@/outside/secret.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileAccessGrants grants;
        for (const Grant& g : row.grants) {
            const std::string path = at(g.path);
            switch (g.kind) {
                case G::file: ASSERT_TRUE(grants.grant_file(path)); break;
                case G::folder: ASSERT_TRUE(grants.grant_folder(path, false)); break;
                case G::recursive: ASSERT_TRUE(grants.grant_folder(path, true)); break;
                case G::deny: ASSERT_TRUE(grants.deny_folder(path, true)); break;
            }
        }
        const std::string path = at(row.path);
        const auto result = grants.check(path);
        if (row.use) {
            EXPECT_EQ(result, at(*row.use));
        } else if (result) {
            ADD_FAILURE() << "allowed as " << *result;
        } else {
            const std::string native = row.path.starts_with("file:") ? path.substr(7) : path;
            EXPECT_EQ(result.error(),
                      (CallError{ErrorKind::forbidden, "forbidden path: " + quote_path(native)}));
            // "forbidden path: " is 16 bytes, and the quote is at most 300 bytes plus the 3-byte
            // "…", so a message stays at 319 bytes or under.
            EXPECT_LT(result.error().message.size(), 330u);
        }
    }
}

// quote_path keeps up to 300 bytes and marks a cut with "…". 299 "a" + "éé" is 303 bytes; byte 300
// is the first half of an "é", so that "é" is left out and 299 bytes remain.
TEST(QuotePath, CutsLongPathsOnACharacterBoundary) {
    EXPECT_EQ(quote_path("/dossier/Pièce n°1.pdf"), "/dossier/Pièce n°1.pdf");
    const std::string ascii(300, 'a');
    EXPECT_EQ(quote_path(ascii), ascii);
    EXPECT_EQ(quote_path(ascii + "b"), ascii + "…");
    // "é" is two bytes: one that would be cut in half is left out whole.
    const std::string accents = std::string(299, 'a') + "éé";
    EXPECT_EQ(quote_path(accents), std::string(299, 'a') + "…");
    // A path of kMaxPathArgument + 1 bytes is refused as forbidden even with no grant, and is
    // quoted as 300 slashes plus "…".
    const std::string huge(kMaxPathArgument + 1, '/');
    FileAccessGrants grants;
    EXPECT_EQ(grants.check(huge).error(),
              (CallError{ErrorKind::forbidden, "forbidden path: " + std::string(300, '/') + "…"}));
}

TEST_F(FileGrantsTest, PatternsOfAGrant) {
    FileAccessGrants grants;
    ASSERT_TRUE(grants.grant_folder(at("@/linked/"), false));
    ASSERT_TRUE(grants.grant_file(at("@/d[ab]/f.pdf")));
    EXPECT_EQ(grants.allowed_patterns(),
              (std::vector<std::string>{at("@/linked"), at("@/linked/*"), at("@/dossier"),
                                        at("@/dossier/*"), at("@/d[[]ab[]]/f.pdf")}));
    EXPECT_TRUE(grants.denied_patterns().empty());
    ASSERT_TRUE(grants.grant_folder("/", true));
    EXPECT_EQ(grants.allowed_patterns().back(), "/**");
}

// Empty, relative, ".."-holding or NUL-holding paths make both grant calls return false and add no
// pattern.
TEST(FileGrants, NoPatternFromAnUnusablePath) {
    FileAccessGrants grants;
    for (std::string_view bad : {std::string_view(""), std::string_view("relative/x"),
                                 std::string_view("/a/../b"), std::string_view("/a\0b", 4)}) {
        EXPECT_FALSE(grants.grant_file(bad)) << bad;
        EXPECT_FALSE(grants.grant_folder(bad, true)) << bad;
    }
    EXPECT_TRUE(grants.allowed_patterns().empty());
}

// File URLs with an empty or "localhost" host are percent-decoded, and their query and fragment
// are dropped. A plain string, even a relative one, comes back as it is. Another host, a missing
// or relative path, an encoded slash or a bad escape all give one fixed error, which check reports
// as invalid_argument rather than forbidden.
TEST(FileGrants, FileUrlsBecomeNativePaths) {
    struct Case {
        std::string url;
        std::optional<std::string> path;
    };
    const std::vector<Case> cases = {
        {"file:///home/me/a.pdf", "/home/me/a.pdf"},
        {"FILE:///x", "/x"},
        {"file:/x/y", "/x/y"},
        {"file://localhost/Pi%C3%A8ce%20n%C2%B01.pdf", "/Pièce n°1.pdf"},
        {"file:///a%23b.pdf#frag", "/a#b.pdf"},
        {"file:///a.pdf?q=1", "/a.pdf"},
        {"/plain/path", "/plain/path"},
        {"relative", "relative"},
        {"file://server/share/a.pdf", {}},
        {"file:", {}},
        {"file://", {}},
        {"file:relative", {}},
        {"file:///a%2Fb", {}},
        {"file:///a%zz", {}},
        {"file:///a%4", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto result = path_from_argument(c.url);
        if (c.path) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, *c.path);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "URL is not a valid path");
        }
    }
    FileAccessGrants grants;
    EXPECT_EQ(grants.check("file://server/a").error(),
              (CallError{ErrorKind::invalid_argument, "URL is not a valid path"}));
}

// The table shows what the patterns mean. "*" and "?" stay within one part, and "*" never matches
// "." or "..". "**" matches zero or more parts but no path holding "..". Matching is
// case-sensitive. A backslash is an ordinary character. An unclosed "[" is literal. Repeated or
// trailing slashes in a pattern are ignored. A relative path never matches.
TEST(GlobMatch, Table) {
    struct Case {
        std::string pattern, path;
        bool match;
    };
    const std::vector<Case> cases = {
        {"/a/*", "/a/b", true},
        {"/a/*", "/a", false},
        {"/a/*", "/a/b/c", false},
        {"/a/*", "/a/.", false},
        {"/a/*", "/a/..", false},
        {"/a/*", "/a/.hidden", true},
        {"/a/**", "/a", true},
        {"/a/**", "/a/b/c/d", true},
        {"/a/**", "/a/b/../c", false},
        {"/a/**/z", "/a/z", true},
        {"/a/**/z", "/a/b/c/z", true},
        {"/a/**/z", "/a/b/c/y", false},
        {"/a/b*c", "/a/bxyc", true},
        {"/a/b*c", "/a/bxy/c", false},
        {"/a/*.pdf", "/a/x.PDF", false},
        {"/a/?", "/a/b", true},
        {"/a/?", "/a/bc", false},
        {"/a/[bc]", "/a/c", true},
        {"/a/[!bc]", "/a/c", false},
        {"/a/[a-c]x", "/a/bx", true},
        {"/a/[]]", "/a/]", true},
        {"/a/[", "/a/[", true},
        {"/a\\b", "/a/b", false},
        {"/a\\b", "/a\\b", true},
        {"/Dossier", "/dossier", false},
        {"/a//b/", "/a/b", true},
        {"/a/b", "a/b", false},
        {"/", "/", true},
        {"/*", "/", false},
        {"/a/*/*/*/*/*/*/*/*/*/z", "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
    }
    // A path escaped as a pattern matches itself and nothing else of its shape.
    for (std::string_view name : {"/x/d[ab]", "/x/*", "/x/?", "/x/[!a]", "/x/a]b", "/x/**"}) {
        const std::string pattern = escape_glob(name);
        EXPECT_TRUE(glob_match(pattern, name)) << pattern;
        EXPECT_FALSE(glob_match(pattern, "/x/da")) << pattern;
        EXPECT_FALSE(glob_match(pattern, "/x/b")) << pattern;
    }
}

TEST(GlobMatch, LongInputsStayFast) {
    // Backtracking on many stars must not grow exponentially.
    const std::string pattern = "/" + std::string(60, '*') + "b";
    const std::string path = "/" + std::string(20000, 'a');
    EXPECT_FALSE(glob_match(pattern, path));
    std::string deep_pattern = "/**";
    std::string deep_path;
    for (int i = 0; i < 40; ++i) deep_pattern += "/**/x";
    for (int i = 0; i < 2000; ++i) deep_path += "/y";
    EXPECT_FALSE(glob_match(deep_pattern, deep_path));
}

TEST_F(FileGrantsTest, AGrantIsSeenWholeOrNotAtAll) {
    // Each grant of a folder reached through a link adds four patterns at once.
    FileAccessGrants grants;
    constexpr int kFolders = 200;
    for (int i = 0; i < kFolders; ++i) {
        // The folders and links exist before the reader thread starts, so each grant resolves its
        // link to a real folder.
        fs::create_directory(root_ + "/many" + std::to_string(i));
        fs::create_symlink("many" + std::to_string(i), root_ + "/link" + std::to_string(i));
    }
    std::atomic<bool> done{false};
    std::atomic<bool> torn{false};
    // The reader runs until done is set. A pattern count that is not a multiple of 4 means a grant
    // was seen half-added.
    std::thread reader([&] {
        while (!done.load()) {
            if (grants.allowed_patterns().size() % 4 != 0) torn.store(true);
            const auto latest = grants.allowed_patterns();
            // When the link's patterns are there, a file below the link passes the check.
            if (!latest.empty()) {
                // In each group of four the first entry is the link path, so latest[size - 4] is
                // the newest link, and a new file below it must already pass the check.
                const std::string folder = latest[latest.size() - 4];
                if (!grants.check(folder + "/new.pdf")) torn.store(true);
            }
        }
    });
    for (int i = 0; i < kFolders; ++i) {
        ASSERT_TRUE(grants.grant_folder(root_ + "/link" + std::to_string(i), false));
    }
    done.store(true);
    reader.join();
    EXPECT_FALSE(torn.load());
    // 200 grants of four patterns each give 800.
    EXPECT_EQ(grants.allowed_patterns().size(), 4u * kFolders);
}

}  // namespace
}  // namespace velorin
