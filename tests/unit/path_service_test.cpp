/*
 * Tests the plain path functions in `paths::` with tables of input and expected output, then
 * drives `PathService` through a fixture that supplies its own variable lookup and current folder.
 * The fixture's `call` builds a fresh service for each request and checks that the callback
 * answers exactly once. `value`, `error` and `dir` unpack that answer for the tests. Each test
 * gets its own folder from `mkdtemp`, where the user-dirs files are written, and the folder is
 * removed afterwards. The last test alone reads the real process environment.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "call_error_printing.hpp"
#include "path_service.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Application identifier handed to the service and to `resolve_base_directory`. The expected
// per-application folders below end with this same text.
constexpr const char* kId = "fr.marvessa.velorin";

// One table row: the path given and the text expected back.
struct TextCase {
    std::string input;
    std::string expected;
};

// Trailing slashes go before the last part is taken, so "/a/b//" gives "b". A path made only of
// slashes gives "/", and the empty path stays empty. ".." is returned as it stands and is not
// resolved.
TEST(PathFunctions, Basename) {
    const std::vector<TextCase> cases = {
        {"/home/u/file.pdf", "file.pdf"},
        {"file.pdf", "file.pdf"},
        {"/a/b/", "b"},
        {"/a/b//", "b"},
        {"/", "/"},
        {"///", "/"},
        {"", ""},
        {"a", "a"},
        {"/a/..", ".."},
        {"./x", "x"},
        {"Pièce n°1.pdf", "Pièce n°1.pdf"},
    };
    // The input is streamed after the check so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(paths::basename(c.input), c.expected) << c.input;
}

// The suffix is plain text, not an extension, so "conf" leaves "app.". It is cut only when the
// name is longer than it, so ".conf" with ".conf" stays whole. The trailing slash goes first, so
// "app.conf/" gives "app".
TEST(PathFunctions, BasenameCutsTheSuffixUnlessItIsTheWholeName) {
    struct Case {
        std::string path, suffix, expected;
    };
    const std::vector<Case> cases = {
        {"/d/app.conf", ".conf", "app"},     {"/d/app.conf", "conf", "app."},
        {"/d/.conf", ".conf", ".conf"},      {"/d/app.conf/", ".conf", "app"},
        {"/d/app.conf", ".pdf", "app.conf"}, {"/d/app.conf", "", "app.conf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::basename(c.path, c.suffix), c.expected) << c.path << " " << c.suffix;
    }
}

// Trailing slashes and a run of slashes before the last part are both dropped: "a/b///" gives "a"
// and "/a//b" gives "/a". A path without any slash, the empty one included, gives ".".
TEST(PathFunctions, Dirname) {
    const std::vector<TextCase> cases = {
        {"/home/u/file.pdf", "/home/u"},
        {"/home/u/", "/home"},
        {"/a", "/"},
        {"/", "/"},
        {"//", "/"},
        {"a", "."},
        {"", "."},
        {"a/b", "a"},
        {"/a//b", "/a"},
        {"a/b///", "a"},
        {"//a", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::dirname(c.input), c.expected) << c.input;
}

// The extension runs from the last dot of the last part, taken after trailing slashes are gone. A
// dot that opens the name, as in ".hidden" or "..", is not one. A final dot yields ".", and dots
// in folder names never count.
TEST(PathFunctions, Extname) {
    const std::vector<TextCase> cases = {
        {"/d/file.pdf", ".pdf"},
        {"/d/archive.tar.gz", ".gz"},
        {"/d/file", ""},
        {"/d/.hidden", ""},
        {"/d/.hidden.txt", ".txt"},
        {"/d/file.", "."},
        {"/d.x/file", ""},
        {"/d/file.pdf/", ".pdf"},
        {"..", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::extname(c.input), c.expected) << c.input;
}

// Only a leading "/" makes a path absolute; later ".." parts do not change that.
TEST(PathFunctions, IsAbsolute) {
    EXPECT_TRUE(paths::is_absolute("/"));
    EXPECT_TRUE(paths::is_absolute("/a/../b"));
    EXPECT_FALSE(paths::is_absolute(""));
    EXPECT_FALSE(paths::is_absolute("a/b"));
    EXPECT_FALSE(paths::is_absolute("./a"));
    EXPECT_FALSE(paths::is_absolute("C:\\dossier"));  // not a path form of this platform
}

// "." parts drop and ".." removes the part before it. In a relative path a leading ".." stays, but
// at the root it is dropped ("/.." gives "/"). A trailing slash survives ("a/b/", "./"), yet
// "x/./y/." ends without one. Empty input gives ".", and a backslash is an ordinary character.
TEST(PathFunctions, Normalize) {
    const std::vector<TextCase> cases = {
        {"/a/./b/../c", "/a/c"},
        {"/a//b", "/a/b"},
        {"a/../..", ".."},
        {"../a/../../b", "../../b"},
        {"/../a", "/a"},
        {"/..", "/"},
        {"", "."},
        {".", "."},
        {"./", "./"},
        {"a/..", "."},
        {"a/b/", "a/b/"},
        {"/a/b/../", "/a/"},
        {"//", "/"},
        {"a\\b", "a\\b"},
        {"x/./y/.", "x/y"},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::normalize(c.input), c.expected) << c.input;
}

// Parts are joined with "/", empty parts are skipped, then the result is normalized. An absolute
// later part does not restart the path: "/a/", "/b", "c" gives "/a/b/c". No parts, or only empty
// ones, give ".".
TEST(PathFunctions, Join) {
    struct Case {
        std::vector<std::string> parts;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"/dest", "Pièce n°001 - acte.pdf"}, "/dest/Pièce n°001 - acte.pdf"},
        {{"/a/", "/b", "c"}, "/a/b/c"},
        {{"a", "", "b"}, "a/b"},
        {{"a", "../../b"}, "../b"},
        {{}, "."},
        {{"", ""}, "."},
        {{"/a", "b/"}, "/a/b/"},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::join(c.parts), c.expected) << c.expected;
}

// Resolution starts from the last absolute part, or from the given "/work/here" when there is
// none. "..", "a/" gives "/work/a" with the trailing slash kept, and ".." past the root stops at
// "/".
TEST(PathFunctions, ResolveReadsBackToTheLastAbsolutePart) {
    struct Case {
        std::vector<std::string> parts;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"a", "b"}, "/work/here/a/b"}, {{"/x", "y", "/z", "w"}, "/z/w"},
        {{"/x/", "../.."}, "/"},        {{}, "/work/here"},
        {{""}, "/work/here"},           {{"..", "a/"}, "/work/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::resolve(c.parts, "/work/here"), c.expected) << c.expected;
    }
}

// The service with an environment the test owns, and a user-dirs file in its own folder.
class PathServiceTest : public ::testing::Test {
  protected:
    // `mkdtemp` creates the folder and rewrites the X's in place, so `tmpl` then holds the real
    // name; the ASSERT stops set-up if it fails. Only HOME is set, and it points to a subfolder
    // that does not exist yet.
    void SetUp() override {
        char tmpl[] = "/tmp/velorin-path-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        vars_ = {{"HOME", root_ + "/home"}};
    }
    // Removes the whole tree, user-dirs files included.
    void TearDown() override { fs::remove_all(root_); }

    // The lambdas read `vars_` and `cwd_` when called, not when built, so a test may change them
    // between requests and the next service sees it. They capture `this`, so the environment must
    // not outlive the fixture.
    PathEnvironment env() {
        PathEnvironment e;
        e.variable = [this](const std::string& name) -> std::optional<std::string> {
            const auto it = vars_.find(name);
            return it == vars_.end() ? std::nullopt : std::optional(it->second);
        };
        e.current_directory = [this]() -> std::optional<std::string> { return cwd_; };
        return e;
    }

    // The ofstream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before any service reads it.
    void write_user_dirs(const std::string& folder, const std::string& text) {
        fs::create_directories(folder);
        std::ofstream(folder + "/user-dirs.dirs") << text;
    }

    // A new service per request keeps state from carrying over. `out` starts as an internal
    // failure and `answers` counts callbacks, so a callback that never runs, or runs twice, fails
    // the check. This assumes the callback runs before `service.call` returns.
    CallOutcome call(const std::string& op, json args) {
        PathService service(kId, env());
        CallOutcome out = fail(ErrorKind::internal, "no answer");
        int answers = 0;
        service.call(CallRequest{op, std::move(args)}, [&](CallOutcome o) {
            out = std::move(o);
            ++answers;
        });
        EXPECT_EQ(answers, 1) << op;
        return out;
    }

    // The ternary reads `error()` only on failure and streams an empty `CallError` otherwise. On
    // failure a null json is returned, so the caller's comparison fails instead of throwing.
    json value(const std::string& op, json args) {
        auto out = call(op, std::move(args));
        EXPECT_TRUE(out.has_value()) << op << ": " << (out ? CallError{} : out.error());
        return out ? std::get<json>(*out) : json();
    }

    // When the call wrongly succeeds, an empty `CallError` is returned so the caller's comparison
    // fails.
    CallError error(const std::string& op, json args) {
        auto out = call(op, std::move(args));
        EXPECT_FALSE(out.has_value()) << op;
        return out ? CallError{} : out.error();
    }

    // A known folder the environment does not name is not found.
    std::string dir(int number, std::optional<std::string> rest = std::nullopt) {
        // "path" is added only when given, so other calls ask for the bare folder.
        json args = {{"directory", number}};
        if (rest) args["path"] = *rest;
        auto out = call("resolve_directory", args);
        // A success is the folder as a JSON string. A failure must be `not_found` and comes back
        // as "error: " plus its message, so tables can list failures beside paths.
        if (out) return std::get<json>(*out).get<std::string>();
        EXPECT_EQ(out.error().kind, ErrorKind::not_found) << number;
        return "error: " + out.error().message;
    }

    // `root_` is the per-test folder; `cwd_` set to nullopt stands for a current folder that
    // cannot be read.
    std::string root_;
    std::map<std::string, std::string> vars_;
    std::optional<std::string> cwd_ = "/work/here";
};

// An "ext" of null counts as absent, so the name comes back whole.
TEST_F(PathServiceTest, OperationsAnswerThroughTheService) {
    EXPECT_EQ(value("basename", {{"path", "/d/acte.pdf"}, {"ext", ".pdf"}}), "acte");
    EXPECT_EQ(value("basename", {{"path", "/d/acte.pdf"}, {"ext", nullptr}}), "acte.pdf");
    EXPECT_EQ(value("dirname", {{"path", "/d/acte.pdf"}}), "/d");
    EXPECT_EQ(value("extname", {{"path", "/d/acte.pdf"}}), ".pdf");
    EXPECT_EQ(value("is_absolute", {{"path", "d/acte.pdf"}}), false);
    EXPECT_EQ(value("normalize", {{"path", "/d/./x/../acte.pdf"}}), "/d/acte.pdf");
    EXPECT_EQ(value("join", {{"paths", {"/d", "x", "..", "acte.pdf"}}}), "/d/acte.pdf");
    EXPECT_EQ(value("resolve", {{"paths", {"x", "acte.pdf"}}}), "/work/here/x/acte.pdf");
}

// Wrong types give "invalid args" naming the argument; the kind defaults to `invalid_argument`
// unless a row sets it. Integers of the right type with no folder (0, 24, -3) give "unknown base
// directory" instead. A non-integer, or a value beyond signed 64 bits, is a type error. An unknown
// operation is `unknown_command`.
TEST_F(PathServiceTest, MalformedArgumentsAreRefusedWithTheirName) {
    struct Case {
        std::string op;
        json args;
        std::string expected;
        ErrorKind kind = ErrorKind::invalid_argument;
    };
    const std::vector<Case> cases = {
        {"basename", json::object(), "invalid args `path`: expected a path"},
        {"dirname", {{"path", 3}}, "invalid args `path`: expected a path"},
        {"normalize", {{"path", nullptr}}, "invalid args `path`: expected a path"},
        {"basename", {{"path", "/a"}, {"ext", 1}}, "invalid args `ext`: expected a text"},
        {"join", {{"paths", "/a"}}, "invalid args `paths`: expected a list of paths"},
        {"join", {{"paths", {"/a", 2}}}, "invalid args `paths`: expected a list of paths"},
        {"resolve", json::object(), "invalid args `paths`: expected a list of paths"},
        {"resolve_directory",
         {{"directory", "Home"}},
         "invalid args `directory`: expected a base directory"},
        {"resolve_directory",
         {{"directory", 21}, {"path", false}},
         "invalid args `path`: expected a text"},
        {"resolve_directory", {{"directory", 0}}, "unknown base directory 0"},
        {"resolve_directory", {{"directory", 24}}, "unknown base directory 24"},
        {"resolve_directory", {{"directory", -3}}, "unknown base directory -3"},
        // Beyond 64 bits signed: refused, never wrapped onto a folder's number.
        {"resolve_directory",
         {{"directory", 18446744073709551615ULL}},
         "invalid args `directory`: expected a base directory"},
        {"resolve_directory",
         {{"directory", 21.5}},
         "invalid args `directory`: expected a base directory"},
        {"delimiter", json::object(), "Command delimiter not found", ErrorKind::unknown_command},
    };
    for (const auto& c : cases) {
        // The parentheses around `CallError{...}` keep its comma from splitting the macro
        // arguments.
        EXPECT_EQ(error(c.op, c.args), (CallError{c.kind, c.expected})) << c.op << c.args;
    }
}

// The current folder is needed only when no part is absolute, so "/d", "a" still resolves; `join`
// never reads it.
TEST_F(PathServiceTest, ResolveFailsWithoutACurrentFolder) {
    cwd_ = std::nullopt;
    EXPECT_EQ(error("resolve", {{"paths", {"a"}}}),
              (CallError{ErrorKind::io, "could not read the current folder"}));
    EXPECT_EQ(value("resolve", {{"paths", {"/d", "a"}}}), "/d/a");
    EXPECT_EQ(value("join", {{"paths", {"a"}}}), "a");
}

// Defaults hang off HOME. A set variable replaces its base, and application folders append the
// identifier to it, with the trailing slash of "/xcf/" dropped. Folder 12 follows TMPDIR, else
// "/tmp". Folder 22 is checked only once XDG_RUNTIME_DIR is set.
TEST_F(PathServiceTest, BaseFoldersFollowTheXdgVariablesAndTheirDefaults) {
    const std::string home = root_ + "/home";
    struct Case {
        int directory;
        std::string expected;
    };
    const std::vector<Case> defaults = {
        {2, home + "/.cache"},
        {3, home + "/.config"},
        {4, home + "/.local/share"},
        {5, home + "/.local/share"},
        {12, "/tmp"},
        {13, home + "/.config/fr.marvessa.velorin"},
        {14, home + "/.local/share/fr.marvessa.velorin"},
        {15, home + "/.local/share/fr.marvessa.velorin"},
        {16, home + "/.cache/fr.marvessa.velorin"},
        {17, home + "/.local/share/fr.marvessa.velorin/logs"},
        {18, home + "/Desktop"},  // no user-dirs file: the usual desktop folder
        {19, home + "/.local/bin"},
        {20, home + "/.local/share/fonts"},
        {21, home},
    };
    for (const auto& c : defaults) EXPECT_EQ(dir(c.directory), c.expected) << c.directory;

    // Changing `vars_` is enough, since the next `dir` builds a service that reads them afresh.
    vars_["XDG_CACHE_HOME"] = "/xc";
    vars_["XDG_CONFIG_HOME"] = "/xcf/";
    vars_["XDG_DATA_HOME"] = "/xd";
    vars_["XDG_BIN_HOME"] = "/xb";
    vars_["XDG_RUNTIME_DIR"] = "/run/user/1000";
    vars_["TMPDIR"] = "/var/tmp";
    const std::vector<Case> set = {
        {2, "/xc"},
        {3, "/xcf"},
        {4, "/xd"},
        {12, "/var/tmp"},
        {13, "/xcf/fr.marvessa.velorin"},
        {14, "/xd/fr.marvessa.velorin"},
        {16, "/xc/fr.marvessa.velorin"},
        {17, "/xd/fr.marvessa.velorin/logs"},
        {19, "/xb"},
        {20, "/xd/fonts"},
        {22, "/run/user/1000"},
    };
    for (const auto& c : set) EXPECT_EQ(dir(c.directory), c.expected) << c.directory;

    // A relative value is not a folder: the default applies (or nothing, for the runtime folder).
    vars_["XDG_DATA_HOME"] = "relative/data";
    vars_["XDG_RUNTIME_DIR"] = "run";
    EXPECT_EQ(dir(14), home + "/.local/share/fr.marvessa.velorin");
    // The runtime folder has no fallback, so a relative value leaves it unresolved.
    EXPECT_EQ(dir(22), "error: could not resolve the Runtime folder");
}

// Leading spaces are allowed and escaped quotes decode. "$HOME" is replaced only when a slash or
// the end follows it, and relative values are ignored. A repeated key keeps its last value, and
// lines starting with "#" are skipped. Keys must match exactly, so `_EXTRA` is ignored, and
// "/srv/docs/" loses its trailing slash.
TEST_F(PathServiceTest, UserFoldersComeFromTheUserDirsFile) {
    const std::string home = root_ + "/home";
    write_user_dirs(home + "/.config",
                    "# written by xdg-user-dirs-update\n"
                    "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                    "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"
                    "  XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n"
                    "XDG_MUSIC_DIR=\"$HOME/a \\\"b\\\"\"\n"
                    "XDG_PICTURES_DIR=\"relative/pics\"\n"
                    "XDG_VIDEOS_DIR=\"$HOMEvideos\"\n"
                    "XDG_TEMPLATES_DIR=\"$HOME/old\"\n"
                    "XDG_TEMPLATES_DIR=\"$HOME/Modèles\"\n"
                    "#XDG_PUBLICSHARE_DIR=\"$HOME/Public\"\n"
                    "XDG_DOWNLOAD_DIR_EXTRA=\"$HOME/wrong\"\n");
    struct Case {
        int directory;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {18, home + "/Bureau"},
        {7, home + "/Téléchargements"},
        {6, "/srv/docs"},
        {1, home + "/a \"b\""},
        {8, "error: could not resolve the Picture folder"},  // relative: ignored
        {10, "error: could not resolve the Video folder"},   // $HOME must be a whole part
        {23, home + "/Modèles"},                             // the last entry wins
        {9, "error: could not resolve the Public folder"},   // commented out
    };
    for (const auto& c : cases) EXPECT_EQ(dir(c.directory), c.expected) << c.directory;

    // The file is read from $XDG_CONFIG_HOME when that is set.
    vars_["XDG_CONFIG_HOME"] = root_ + "/elsewhere";
    write_user_dirs(root_ + "/elsewhere", "XDG_DOWNLOAD_DIR=\"/dl\"\n");
    // The file under home/.config is no longer read, so the desktop folder falls back to its
    // default.
    EXPECT_EQ(dir(7), "/dl");
    EXPECT_EQ(dir(18), home + "/Desktop");
}

// The path is joined under the folder and normalized, keeping its trailing slash; an empty path
// returns the folder itself. Nothing in this environment yields folder 11.
TEST_F(PathServiceTest, ResolveDirectoryJoinsThePath) {
    const std::string home = root_ + "/home";
    EXPECT_EQ(dir(21, "Documents/acte.pdf"), home + "/Documents/acte.pdf");
    EXPECT_EQ(dir(21, ""), home);
    EXPECT_EQ(dir(14, "./presets/../cache/"), home + "/.local/share/fr.marvessa.velorin/cache/");
    EXPECT_EQ(dir(11), "error: could not resolve the Resource folder");
}

// With HOME gone, every HOME-derived folder is `not_found` with its named message. A set XDG
// variable still works, and the temporary folder falls back to "/tmp".
TEST_F(PathServiceTest, WithoutAHomeFolderTheUserFoldersAreUnknown) {
    vars_.clear();
    EXPECT_EQ(dir(21), "error: could not resolve the Home folder");
    EXPECT_EQ(dir(14), "error: could not resolve the AppData folder");
    EXPECT_EQ(dir(18), "error: could not resolve the Desktop folder");
    vars_["XDG_DATA_HOME"] = "/xd";
    EXPECT_EQ(dir(14), "/xd/fr.marvessa.velorin");  // the XDG variable needs no home folder
    EXPECT_EQ(dir(12), "/tmp");
}

// Unsets HOME in the real process and expects an absolute home anyway. The value is copied first
// because a later `unsetenv` may overwrite what `getenv` pointed to. HOME is restored before the
// ASSERT, so a failure does not leave it unset.
TEST(PathEnvironmentTest, TheSystemEnvironmentFindsAHomeWithoutHOME) {
    const char* saved = std::getenv("HOME");
    const std::string keep = saved != nullptr ? saved : "";
    ::unsetenv("HOME");
    const auto home = resolve_base_directory(21, kId, PathEnvironment::system());
    if (saved != nullptr) ::setenv("HOME", keep.c_str(), 1);
    ASSERT_TRUE(home.has_value()) << home.error();
    EXPECT_TRUE(paths::is_absolute(*home)) << *home;
}

}  // namespace
}  // namespace velorin
