/*
 * Tests the fixed list of programs a page may name to open something with, the search for such a
 * program on a PATH-like string, and the argument vector built to start one. A name passes only if
 * it is one of ten plain lowercase names spelled exactly. Anything else, including a path, an
 * added argument or shell syntax, is refused with one message that lists them. The fixture creates
 * a temporary tree with bin and other folders and writes small scripts with chosen modes, so the
 * search runs against real files, links and folders.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "open_programs.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;

// The end of every refusal message, after the quoted name; tests add "Not allowed to open with \""
// and the name in front.
const std::string kRefusalTail =
    "\": the program must be one of firefox, firefox-esr, chromium, google-chrome, xdg-open, "
    "nautilus, thunar, dolphin, nemo, pcmanfm";

class OpenProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velorin-programs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = fs::canonical(tmpl).string();
        fs::create_directories(root_ + "/bin");
        fs::create_directories(root_ + "/other");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A file in a folder of the test, with the given mode.
    std::string file(const std::string& relative, ::mode_t mode = 0755) {
        const std::string path = root_ + "/" + relative;
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::string root_;
};

// Exactly ten names, each made only of lowercase letters and '-', so none can hold a separator, a
// space or a shell character.
TEST(OpenPrograms, TheListIsShortAndHoldsPlainNamesOnly) {
    const auto names = open_program_names();
    EXPECT_EQ(names.size(), 10U);
    for (std::string_view name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(is_open_program(name));
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string_view::npos);
    }
    for (std::string_view name : {"firefox", "firefox-esr", "chromium", "google-chrome", "xdg-open",
                                  "nautilus", "thunar", "dolphin", "nemo", "pcmanfm"}) {
        EXPECT_TRUE(is_open_program(name)) << name;
    }
}

TEST(OpenPrograms, AnythingElseIsRefused) {
    // Paths, arguments, shell syntax, other spellings and unknown names.
    const std::vector<std::string> refused = {
        "",
        "sh",
        "bash",
        "evil",
        "/usr/bin/firefox",
        "./firefox",
        "bin/firefox",
        "~/firefox",
        "firefox ",
        " firefox",
        "Firefox",
        "FIREFOX",
        "firefox --new-window",
        "firefox;touch /tmp/x",
        "firefox && id",
        "firefox|id",
        "$(id)",
        "`id`",
        "sh -c 'touch /tmp/PWNED'",
        "/tmp/evil.sh",
        "firefox\n",
        std::string("firefox\0x", 9),
        "firefox%u",
        "xdg-open\t",
    };
    // A refused name fails the plain check and the search alike, with the same message, whatever
    // the PATH. The NUL entry is built with an explicit length of 9 so both the byte and the 'x'
    // after it are kept.
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_open_program(name));
        const auto found = find_open_program(name, "/usr/bin:/bin");
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error(), "Not allowed to open with \"" + name + kRefusalTail);
    }
}

// Folders are tried in order and the first match wins. A trailing slash still gives
// root_/bin/firefox, with no doubled slash.
TEST_F(OpenProgramsTest, AListedNameIsFoundOnThePathAsAnAbsolutePath) {
    const std::string firefox = file("bin/firefox");
    file("other/firefox");
    // The first folder that holds it wins; a trailing slash is no matter.
    EXPECT_EQ(find_open_program("firefox", root_ + "/bin:" + root_ + "/other"), firefox);
    EXPECT_EQ(find_open_program("firefox", root_ + "/bin/"), firefox);
    EXPECT_EQ(find_open_program("firefox", root_ + "/other:" + root_ + "/bin"), root_ + "/other/firefox");
}

// Empty entries and relative folders would mean the working folder, which is moved into bin so
// that a relative search would find nautilus there. Each one is skipped, and the search reports
// the program as not installed.
TEST_F(OpenProgramsTest, EmptyAndRelativeFoldersOfThePathAreSkipped) {
    file("bin/nautilus");
    const fs::path before = fs::current_path();
    fs::current_path(root_ + "/bin");
    // "", "." and "bin" would all mean the working folder, which holds a "nautilus".
    for (const std::string& path : {std::string(""), std::string(":"), std::string("."),
                                    std::string("::."), std::string("bin"), std::string("./")}) {
        SCOPED_TRACE(path);
        const auto found = find_open_program("nautilus", path);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error(),
                  "cannot open with nautilus: the program is not installed (not found on PATH)");
    }
    // Puts the working folder back so later tests are not run from inside the temporary tree.
    fs::current_path(before);
}

// A file that is not executable, a folder, a dangling link and a missing name all give the same
// "not installed" error.
TEST_F(OpenProgramsTest, OnlyAnExecutableRegularFileCounts) {
    file("bin/thunar", 0644);         // not executable
    fs::create_directories(root_ + "/bin/dolphin");  // a folder
    fs::create_symlink(root_ + "/bin/missing", root_ + "/bin/nemo");  // dangling link
    for (std::string_view name : {"thunar", "dolphin", "nemo", "pcmanfm"}) {
        SCOPED_TRACE(name);
        const auto found = find_open_program(name, root_ + "/bin");
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error(), "cannot open with " + std::string(name) +
                                     ": the program is not installed (not found on PATH)");
    }
    // A link to an executable file is one.
    const std::string real = file("other/real-chromium");
    fs::create_symlink(real, root_ + "/bin/chromium");
    // A link to an executable counts, and the path returned is the link's own path, not its
    // target's.
    EXPECT_EQ(find_open_program("chromium", root_ + "/bin"), root_ + "/bin/chromium");
}

// With no PATH argument, the search reads the process PATH on each call. A program created after a
// failed search is found by the next one, while an absolute path is still refused even though
// /bin/sh exists.
TEST_F(OpenProgramsTest, TheProcessPathIsReadAtCallTime) {
    const char* saved = std::getenv("PATH");
    const std::string old = saved != nullptr ? saved : "";
    ::setenv("PATH", (root_ + "/bin").c_str(), 1);
    EXPECT_FALSE(find_open_program("pcmanfm").has_value());
    const std::string pcmanfm = file("bin/pcmanfm");
    EXPECT_EQ(find_open_program("pcmanfm"), pcmanfm);
    EXPECT_EQ(find_open_program("/bin/sh").error(), "Not allowed to open with \"/bin/sh" + kRefusalTail);
    // Restores PATH, or unsets it if it was unset before, so other tests see the environment they
    // started with.
    if (saved != nullptr) {
        ::setenv("PATH", old.c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

// The argument vector is exactly the program followed by the target, with no shell in between.
// Spaces, quotes, `;`, `&` and `$(...)` stay inside the one target argument.
TEST(OpenPrograms, TheArgumentsAreTheProgramAndTheTargetAlone) {
    using List = std::vector<std::string>;
    EXPECT_EQ(open_program_arguments("/usr/bin/firefox", "https://example.org/a b?c=d&e;f"),
              (List{"/usr/bin/firefox", "https://example.org/a b?c=d&e;f"}));
    // Shell syntax in the target stays one argument, as it is.
    EXPECT_EQ(open_program_arguments("/opt/x/bin/xdg-open", "https://ab.invalid/$(id)' \"`x`"),
              (List{"/opt/x/bin/xdg-open", "https://ab.invalid/$(id)' \"`x`"}));
    EXPECT_EQ(open_program_arguments("/usr/bin/nautilus", "file:///home/a/Dossier%203"),
              (List{"/usr/bin/nautilus", "file:///home/a/Dossier%203"}));
}

// A program is accepted only as an absolute path ending in a listed name. A bare name, a relative
// path, an unlisted sh, an appended option, or a path with no name after its last slash are all
// refused.
TEST(OpenPrograms, ArgumentsAreRefusedForAnythingButAFoundListedProgram) {
    for (std::string_view program : {"firefox", "bin/firefox", "", "/usr/bin/sh", "/tmp/evil.sh",
                                     "/usr/bin/firefox --new-window", "/usr/bin/", "/"}) {
        SCOPED_TRACE(program);
        const auto args = open_program_arguments(program, "https://example.org");
        ASSERT_FALSE(args.has_value());
        EXPECT_EQ(args.error(), "not a program to open with: " + std::string(program));
    }
    const std::string refusal = "not a target to open: empty, holding a NUL or starting with \"-\"";
    // A target is refused if it is empty, holds a NUL (built here with an explicit length of 11)
    // or starts with '-', which a program could read as an option.
    for (const std::string& target : {std::string(""), std::string("--new-window"),
                                      std::string("-remote"), std::string("https://a\0b", 11)}) {
        SCOPED_TRACE(target);
        const auto args = open_program_arguments("/usr/bin/firefox", target);
        ASSERT_FALSE(args.has_value());
        EXPECT_EQ(args.error(), refusal);
    }
}

}  // namespace
}  // namespace velorin
