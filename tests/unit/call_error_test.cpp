/*
 * Checks the errors that calls fail with: the kind and English text each system error number maps
 * to, the fixed wire names of kinds, and the JSON wire form. It also checks that texts stay
 * English under a French locale for file-service calls, the installer and caught exceptions. Each
 * table-driven test loops over its cases and names the case in any failure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <system_error>

#include "call_error_printing.hpp"
#include "fs_service.hpp"
#include "installer.hpp"
#include "service.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using enum ErrorKind;

// ENOTDIR counts as not_found and ENOMEM as internal. A number with no kind of its own, even an
// unknown one like 99999, maps to io with a generic text, and fail_errno joins its prefix directly
// to that text.
TEST(ErrorKinds, EachSystemErrorNumberHasItsKindAndItsEnglishText) {
    const struct {
        int err;
        ErrorKind kind;
        std::string text;
    } cases[] = {
        {ENOENT, not_found, "No such file or directory"},
        {ENOTDIR, not_found, "Not a directory"},
        {EEXIST, exists, "File exists"},
        {EACCES, denied, "Permission denied"},
        {EPERM, denied, "Operation not permitted"},
        {EROFS, denied, "Read-only file system"},
        {EISDIR, not_a_file, "Is a directory"},
        {EFBIG, too_large, "File too large"},
        {ENOSPC, no_space, "No space left on device"},
        {EDQUOT, no_space, "Disk quota exceeded"},
        {ECANCELED, cancelled, "Operation canceled"},
        {ENOMEM, internal, "Cannot allocate memory"},
        {EIO, io, "Input/output error"},
        {ELOOP, io, "Too many levels of symbolic links"},
        {ENAMETOOLONG, io, "File name too long"},
        {EBADF, io, "Bad file descriptor"},
        {99999, io, "Unknown error 99999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kind_of_errno(c.err), c.kind);
        EXPECT_EQ(errno_text(c.err), c.text);
        EXPECT_EQ(fail_errno(c.err, "failed: ").error(), (CallError{c.kind, "failed: " + c.text}));
    }
}

// These words are what the page receives; kinds are written with hyphens where the enumerators use
// underscores.
TEST(ErrorKinds, WireNamesAreTheFixedWords) {
    const struct {
        ErrorKind kind;
        std::string_view name;
    } names[] = {
        {not_found, "not-found"},
        {exists, "exists"},
        {denied, "denied"},
        {forbidden, "forbidden"},
        {not_a_file, "not-a-file"},
        {not_a_folder, "not-a-folder"},
        {too_large, "too-large"},
        {no_space, "no-space"},
        {invalid_argument, "invalid-argument"},
        {unknown_command, "unknown-command"},
        {network, "network"},
        {signature, "signature"},
        {cancelled, "cancelled"},
        {io, "io"},
        {internal, "internal"},
    };
    for (const auto& [kind, name] : names) EXPECT_EQ(wire_name(kind), name);
}

TEST(ErrorKinds, TheWireFormIsJsonWithKindAndMessageForAnyText) {
    const struct {
        CallError error;
        json expected;
    } cases[] = {
        {{forbidden, "forbidden path: /a \"b\"\n"},
         {{"kind", "forbidden"}, {"message", "forbidden path: /a \"b\"\n"}}},
        {{not_found, "Pièce n°1"}, {{"kind", "not-found"}, {"message", "Pièce n°1"}}},
        // A system name that is not UTF-8 still gives JSON text, its bad bytes replaced.
        {{io,
          "Pi\xe8"
          "ce"},
         {{"kind", "io"},
          {"message",
           "Pi\xef\xbf\xbd"
           "ce"}}},
        {{internal, ""}, {{"kind", "internal"}, {"message", ""}}},
    };
    // The JSON is parsed back, so quotes, newlines and non-ASCII must be escaped correctly; bytes
    // that aren't UTF-8 return as U+FFFD, and an empty message stays empty.
    for (const auto& c : cases) EXPECT_EQ(json::parse(error_json(c.error)), c.expected) << c.error;
}

// The process's locale as the program gets it from GTK, for the length of a test.
class FrenchLocale : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string, because the pointer setlocale returns may be overwritten by the
        // next call.
        previous_ = std::setlocale(LC_ALL, nullptr);
        if (std::setlocale(LC_ALL, "fr_FR.UTF-8") == nullptr) {
            GTEST_SKIP()
                << "the fr_FR.UTF-8 locale is not installed here (tools/dev.sh test makes it; "
                   "else: apt-get install -y locales && localedef -i fr_FR -f UTF-8 fr_FR.UTF-8)";
        }
        // The C library's own messages are French now, or the test shows nothing.
        ASSERT_STRNE(std::strerror(ENOENT), "No such file or directory");
    }
    // Restores the saved locale so later tests run as before.
    void TearDown() override { std::setlocale(LC_ALL, previous_.c_str()); }

    std::string previous_;
};

// The English messages show that texts don't come from the C library's translated strings, while
// kinds still follow the error number: a file read as a folder is not_a_folder, a folder read as a
// file is not_a_file, and an existing folder gives exists.
TEST_F(FrenchLocale, TheFileServiceAnswersTheSameKindsAndEnglishTexts) {
    char tmpl[] = "/tmp/velorin-fr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    std::ofstream(root + "/acte.pdf") << "%PDF";
    FsService service;
    service.grants()->grant_folder(root, false);
    // Blocks on the promise until the service's callback delivers the outcome, so each case
    // finishes before the next starts.
    const auto call = [&](std::string op, json args) {
        std::promise<CallOutcome> answer;
        service.call({std::move(op), std::move(args)},
                     [&](CallOutcome o) { answer.set_value(std::move(o)); });
        return answer.get_future().get();
    };
    const struct {
        std::string op;
        std::string path;
        CallError error;
    } cases[] = {
        {"read_file",
         root + "/absent.pdf",
         {not_found, "failed to open file at path: " + root +
                         "/absent.pdf with error: No such file or directory"}},
        {"read_dir",
         root + "/acte.pdf",
         {not_a_folder,
          "failed to read directory at path: " + root + "/acte.pdf with error: Not a directory"}},
        {"mkdir",
         root,
         {exists, "failed to create directory at path: " + root + " with error: File exists"}},
        {"read_file",
         root,
         {not_a_file, "failed to read file at path: " + root + " with error: Is a directory"}},
    };
    for (const auto& c : cases) {
        const CallOutcome out = call(c.op, {{"path", c.path}});
        ASSERT_FALSE(out.has_value()) << c.op << " " << c.path;
        EXPECT_EQ(out.error(), c.error);
    }
    fs::remove_all(root);
}

TEST_F(FrenchLocale, InstallerFilesAndUnexpectedSystemErrorsAreEnglishToo) {
    // The process id keeps the name apart from other runs; the test relies on this folder being
    // absent.
    const fs::path missing =
        fs::temp_directory_path() / ("velorin-fr-missing-" + std::to_string(::getpid()));
    const auto placed = place_installer(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("MZ"), 2), "Velorin",
        "2.2.0", missing);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().kind, not_found);
    EXPECT_TRUE(placed.error().message.ends_with(": No such file or directory")) << placed.error();

    // The exception maps to internal with the English text of its number; the "open" context it
    // was made with does not appear in the message.
    const CallError thrown = error_of_exception(
        std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "open")));
    EXPECT_EQ(thrown, (CallError{internal, "unexpected failure: Permission denied"}));
}

}  // namespace
}  // namespace velorin
