/*
 * Exercises the filesystem service end to end: each test builds a throwaway tree under /tmp,
 * grants one folder only for its direct entries and another for its whole tree, then sends
 * operations through the service's asynchronous call and waits for the answer. Results are
 * compared against exact error kinds and messages, file contents, modes and directory listings.
 * Later tests cover hostile conditions: FIFOs, open handles at their cap, files held by write
 * leases in a child process, and a symlink swapped while it is being read. A last table checks the
 * free function that decodes percent escapes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "call_error_printing.hpp"
#include "fs_service.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, because
// the stream iterator ends at once.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates or truncates the file and writes the bytes as given; a failure to open is not reported.
void spit(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Every character but letters, digits and - _ . ! ~ * ' ( ) as %XX of its UTF-8 bytes.
std::string encode_component(std::string_view text) {
    // Uppercase digits, so a space (byte 0x20) becomes "%20" and "a b" becomes "a%20b".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The cast keeps isalnum's argument in the unsigned char range; in the default C locale
        // any byte at or above 0x80 is not alphanumeric, so every byte of a multi-byte UTF-8
        // character is escaped.
        if (std::isalnum(c) != 0 || std::string_view("-_.!~*'()").find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            // High nibble then low nibble, two hex digits per byte.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Fixture that gives each test a fresh tree and a service whose grants cover "picked" for its
// direct entries only and "dropped" for everything under it.
class FsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable and end
        // with exactly those six characters.
        char tmpl[] = "/tmp/velorin-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // Canonical form resolves any link in the temp path, so the paths the tests build match,
        // character for character, the paths quoted back in error messages.
        root_ = fs::canonical(tmpl).string();
        fs::create_directories(root_ + "/picked/sub");
        fs::create_directories(root_ + "/dropped/a/b");
        fs::create_directories(root_ + "/other");
        spit(root_ + "/picked/empty.pdf", "");
        spit(root_ + "/picked/long.pdf", std::string(1000, 'L'));
        spit(root_ + "/picked/sub/inner.pdf", "inner");
        spit(root_ + "/dropped/a/b/deep.pdf", "deep");
        spit(root_ + "/other/never.pdf", "never");
        // The second argument is false for "picked" and true for "dropped"; the tests below show
        // that false lets through "picked/sub" itself but not "picked/sub/inner.pdf".
        service_.grants()->grant_folder(root_ + "/picked", false);
        service_.grants()->grant_folder(root_ + "/dropped", true);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Turns the callback interface into a blocking call and records which thread ran the callback,
    // so a test can check the work left the calling thread.
    CallOutcome call(CallRequest request) {
        std::promise<std::pair<CallOutcome, std::thread::id>> answer;
        auto future = answer.get_future();
        // The callback runs exactly once per call; set_value hands back the outcome and the id of
        // the thread it ran on.
        service_.call(std::move(request), [&answer](CallOutcome outcome) {
            answer.set_value({std::move(outcome), std::this_thread::get_id()});
        });
        // A ten-second bound keeps a hung service from hanging the whole run; the test is marked
        // failed and gets an internal error outcome in place of an answer.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return fail(ErrorKind::internal, "no answer");
        }
        auto [outcome, thread] = future.get();
        // Only a real answer updates last_thread_.
        last_thread_ = thread;
        return std::move(outcome);
    }
    // Shorthand for operations whose arguments travel as JSON rather than as headers and a body.
    CallOutcome call(std::string op, json args) {
        CallRequest r;
        r.operation = std::move(op);
        r.args = std::move(args);
        return call(std::move(r));
    }
    // write_file takes its bytes from the body and its path from a percent-encoded header;
    // options, when given, go in a header as raw JSON text.
    CallOutcome write_file(const std::string& path, std::string_view content,
                           std::optional<std::string> options = std::nullopt) {
        CallRequest r;
        r.operation = "write_file";
        r.body.assign(content.begin(), content.end());
        // Encoding the whole path also escapes every slash, so the service must decode the header
        // before it sees a path.
        r.headers["path"] = encode_component(path);
        if (options) r.headers["options"] = *options;
        return call(std::move(r));
    }
    // Requires a successful outcome that holds bytes; std::get throws if it holds JSON instead.
    static std::string bytes_text(const CallOutcome& outcome) {
        const auto& bytes = std::get<std::vector<std::uint8_t>>(*outcome);
        return {bytes.begin(), bytes.end()};
    }

    // Canonical root of this test's tree; TearDown removes all of it.
    std::string root_;
    FsService service_;
    // Set by call on each answer that arrives in time.
    std::thread::id last_thread_;
};

// Reads answer with raw bytes rather than JSON, an empty file gives an empty vector, and a text
// read of a file deep in the dropped tree succeeds.
TEST_F(FsServiceTest, ReadsGiveRawBytesAndRunOffTheCallingThread) {
    auto empty = call("read_file", {{"path", root_ + "/picked/empty.pdf"}});
    ASSERT_TRUE(empty.has_value()) << empty.error();
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(*empty));
    EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(*empty).empty());
    // The callback ran on a thread other than the test's own.
    EXPECT_NE(last_thread_, std::this_thread::get_id());

    auto deep = call("read_text_file", {{"path", root_ + "/dropped/a/b/deep.pdf"}});
    ASSERT_TRUE(deep.has_value()) << deep.error();
    EXPECT_EQ(bytes_text(deep), "deep");
}

// Table of calls with the exact kind and message each must produce; an absent error means the call
// must succeed.
TEST_F(FsServiceTest, RefusalsAndFailuresWithTheirKinds) {
    struct Case {
        std::string op;
        std::string path;
        std::optional<CallError> error;
    };
    using enum ErrorKind;
    const std::string r = root_;
    std::string deep_missing;
    // Two hundred "n/" steps give a 400-character tail before "x.pdf", so the full path is longer
    // than the 300 characters the message quotes.
    for (int i = 0; i < 200; ++i) deep_missing += "n/";
    deep_missing += "x.pdf";
    // For the last case the expected text is built with 400 n's; it still matches because only the
    // first 300 characters are quoted, and both paths share those.
    const std::vector<Case> cases = {
        {"read_file", r + "/other/never.pdf",
         CallError{forbidden, "forbidden path: " + r + "/other/never.pdf"}},
        {"read_file", r + "/picked/sub/inner.pdf",
         CallError{forbidden, "forbidden path: " + r + "/picked/sub/inner.pdf"}},
        {"exists", r + "/other/never.pdf",
         CallError{forbidden, "forbidden path: " + r + "/other/never.pdf"}},
        {"read_dir", r + "/picked/sub", std::nullopt},  // a direct entry of the picked folder
        {"read_dir", r, CallError{forbidden, "forbidden path: " + r}},
        {"read_file", r + "/picked/missing.pdf",
         CallError{not_found, "failed to open file at path: " + r +
                                  "/picked/missing.pdf with error: No such file or directory"}},
        // A file met on the way is as good as missing.
        {"read_file", r + "/picked/long.pdf/x.pdf",
         CallError{forbidden, "forbidden path: " + r + "/picked/long.pdf/x.pdf"}},
        {"read_file", r + "/dropped/a/b/deep.pdf/x.pdf",
         CallError{not_found, "failed to open file at path: " + r +
                                  "/dropped/a/b/deep.pdf/x.pdf with error: Not a directory"}},
        {"read_file", r + "/picked/sub",
         CallError{not_a_file,
                   "failed to read file at path: " + r + "/picked/sub with error: Is a directory"}},
        {"mkdir", r + "/picked/sub",
         CallError{exists, "failed to create directory at path: " + r +
                               "/picked/sub with error: File exists"}},
        {"read_dir", r + "/picked/long.pdf",
         CallError{not_a_folder, "failed to read directory at path: " + r +
                                     "/picked/long.pdf with error: Not a directory"}},
        // A long path: the text quotes it cut short.
        {"read_file", r + "/dropped/" + deep_missing,
         CallError{not_found, "failed to open file at path: " +
                                  (r + "/dropped/" + deep_missing).substr(0, 300) +
                                  "… with error: No such file or directory"}},
        {"read_file", r + "/picked/" + std::string(kMaxPathArgument, 'n'),
         CallError{forbidden, "forbidden path: " +
                                  (r + "/picked/" + std::string(400, 'n')).substr(0, 300) + "…"}},
    };
    // SCOPED_TRACE names the operation and path in any failure inside this loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + c.path);
        const auto outcome = call(c.op, {{"path", c.path}});
        // Success cases print the unexpected error if there is one.
        if (!c.error) {
            EXPECT_TRUE(outcome.has_value()) << outcome.error();
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), *c.error);
        }
    }
    // A path that is a number rather than a string is refused as an invalid argument before any
    // grant check.
    EXPECT_EQ(
        call("read_file", {{"path", 3}}).error(),
        (CallError{invalid_argument, "invalid args for command read_file: `path` must be a text"}));
    // An unknown operation name gets unknown_command, even with a valid path.
    EXPECT_EQ(call("stat", {{"path", r + "/picked/long.pdf"}}).error(),
              (CallError{unknown_command, "Command stat not found"}));
}

// A file the page could never write back whole is refused before its bytes are read: a
// sparse file, so the test takes no disk or memory for it.
TEST_F(FsServiceTest, AFileAboveWhatCanBeReadWholeIsTooLargeBeforeItIsRead) {
    // The file starts with a PDF header, and the resize makes the rest a hole, so a size just
    // above one gibibyte costs no disk space.
    const std::string huge = root_ + "/picked/huge.pdf";
    spit(huge, "%PDF-1.7\n");
    // One byte over 1 << 30 must be refused with too_large by size alone, without reading.
    fs::resize_file(huge, (std::uintmax_t{1} << 30) + 1);
    EXPECT_EQ(call("read_file", {{"path", huge}}).error(),
              (CallError{ErrorKind::too_large,
                         "failed to read file at path: " + huge + " with error: File too large"}));
    // At one mebibyte the same file is read, so the limit lies between these two sizes.
    fs::resize_file(huge, std::uintmax_t{1} << 20);
    EXPECT_TRUE(call("read_file", {{"path", huge}}).has_value());
}

// Replacing a 1000-byte file with five bytes must leave exactly those five, keep the file's mode,
// and leave no helper file beside it.
TEST_F(FsServiceTest, WriteReplacesAWholeLongerFileKeepingItsMode) {
    const std::string target = root_ + "/picked/long.pdf";
    // A mode unlike the default for new files, so a write that simply created a new file would be
    // caught.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const auto outcome = write_file(target, "short");
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // A successful write answers with JSON null.
    EXPECT_EQ(std::get<json>(*outcome), nullptr);
    EXPECT_EQ(slurp(target), "short");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Only permission and special bits are compared; the file type bits are masked off.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing but the target is left in the folder.
    std::vector<std::string> names;
    // Listing the folder catches any temporary file the write might have left behind.
    for (const auto& e : fs::directory_iterator(root_ + "/picked")) {
        names.push_back(e.path().filename().string());
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"empty.pdf", "long.pdf", "sub"}));

    // "{}" means no options, as does an absent header.
    ASSERT_TRUE(write_file(target, "again", "{}").has_value());
    EXPECT_EQ(slurp(target), "again");
}

// Accents, a degree sign, spaces, parentheses and a hash all pass through encode_component and
// must come back as the same file name.
TEST_F(FsServiceTest, PathHeaderWithSpacesDegreeAccentsAndHashArrivesIntact) {
    const std::string target = root_ + "/picked/Pièce n°01 - été #2 (copie).pdf";
    const auto outcome = write_file(target, "%PDF-1.7 stamped");
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(slurp(target), "%PDF-1.7 stamped");
    const auto back = call("read_file", {{"path", target}});
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(bytes_text(back), "%PDF-1.7 stamped");
    // A new file gets the usual mode for new files.
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // umask has no read-only form, so the current mask is read by setting one and putting the old
    // one back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // For example, with a umask of 022 a new file has 0666 & ~022 = 0644.
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// Grant checks come before any filesystem error, and a refused write leaves the target untouched.
TEST_F(FsServiceTest, WriteFailures) {
    const std::string r = root_;
    const std::string missing = r + "/picked/gone/x.pdf";
    using enum ErrorKind;
    // "picked/gone/x.pdf" is two levels below "picked", so it is forbidden before anyone looks for
    // "gone".
    EXPECT_EQ(write_file(missing, "x").error(),
              (CallError{forbidden, "forbidden path: " + missing}));
    // Once "gone" itself is granted, the same write gets past the grants and fails because the
    // folder does not exist.
    service_.grants()->grant_folder(r + "/picked/gone", false);
    EXPECT_EQ(write_file(missing, "x").error(),
              (CallError{not_found, "failed to open file at path: " + missing +
                                        " with error: No such file or directory"}));
    // An existing subfolder of "picked" does not make its own entries writable.
    EXPECT_EQ(write_file(r + "/picked/sub/new.pdf", "x").error(),
              (CallError{forbidden, "forbidden path: " + r + "/picked/sub/new.pdf"}));
    EXPECT_EQ(write_file(r + "/other/never.pdf", "x").error(),
              (CallError{forbidden, "forbidden path: " + r + "/other/never.pdf"}));
    EXPECT_EQ(slurp(r + "/other/never.pdf"), "never");
    // createNew on an existing name fails with exists, and the next line checks the old content
    // survives.
    EXPECT_EQ(write_file(r + "/picked/long.pdf", "x", "{\"createNew\":true}").error(),
              (CallError{exists, "failed to open file at path: " + r +
                                     "/picked/long.pdf with error: File exists"}));
    EXPECT_EQ(slurp(r + "/picked/long.pdf"), std::string(1000, 'L'));
    // Writing to a folder gives not_a_file.
    EXPECT_EQ(write_file(r + "/picked/sub", "x").error(),
              (CallError{not_a_file, "failed to open file at path: " + r +
                                         "/picked/sub with error: Is a directory"}));
    // No path header at all is an invalid argument naming the missing header.
    CallRequest no_path;
    no_path.operation = "write_file";
    EXPECT_EQ(call(std::move(no_path)).error(),
              (CallError{invalid_argument, "missing header `path` for command write_file"}));
}

// The page reads "File exists" as a name collision; any other error as a refused write.
TEST_F(FsServiceTest, CreateNewRefusesATakenNameBeforeFollowingALink) {
    // Each case makes a different thing at the target name, and records the error text expected
    // after the path; an empty text means the grants refuse the path instead.
    struct Case {
        std::string name;
        std::function<void(const std::string& at)> make;
        std::string error;  // after the path
    };
    const std::string exists = " with error: File exists";
    // Links to a file, links to a folder and a plain folder all count as a taken name, so none of
    // them is followed by createNew.
    const std::vector<Case> cases = {
        {"to-file.pdf", [](const std::string& at) { fs::create_symlink("long.pdf", at); }, exists},
        {"to-folder.pdf", [](const std::string& at) { fs::create_symlink("sub", at); }, exists},
        {"folder.pdf", [](const std::string& at) { fs::create_directory(at); }, exists},
        // The grants already refuse a link to nothing: creating through it could land anywhere.
        {"dangling.pdf", [](const std::string& at) { fs::create_symlink("missing.pdf", at); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = root_ + "/picked/" + c.name;
        // Each case uses its own name, so the four things made stay in the folder side by side.
        c.make(target);
        // An empty error text selects the forbidden outcome, which is the dangling link's case.
        EXPECT_EQ(write_file(target, "new", R"({"createNew":true})").error(),
                  (c.error.empty() ? CallError{ErrorKind::forbidden, "forbidden path: " + target}
                                   : CallError{ErrorKind::exists, "failed to open file at path: " +
                                                                      target + c.error}));
    }
    // Nothing was written anywhere: not at a link's target, no temporary file left.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/picked/missing.pdf")));
    // The file behind the first link keeps its original 1000 bytes.
    EXPECT_EQ(slurp(root_ + "/picked/long.pdf"), std::string(1000, 'L'));
    EXPECT_TRUE(fs::is_empty(root_ + "/picked/folder.pdf"));
    // Number of entries in a folder, counted without following anything.
    const auto count = [](const std::string& folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };
    // Only the original inner.pdf, so nothing was written through the link to "sub".
    EXPECT_EQ(count(root_ + "/picked/sub"), 1);                     // inner.pdf
    // Three original entries plus the four the cases made, so no temporary file remains.
    EXPECT_EQ(count(root_ + "/picked"), 3 + std::ssize(cases));  // empty.pdf, long.pdf, sub

    // A free name is written.
    const std::string fresh = root_ + "/picked/fresh.pdf";
    ASSERT_TRUE(write_file(fresh, "new", R"({"createNew":true})").has_value());
    EXPECT_EQ(slurp(fresh), "new");
}

// A list of pending writes from an earlier run is read on the first call, and only entries that
// name one of the service's temporary files are removed.
TEST_F(FsServiceTest, TheFirstCallRemovesOnlyOurTemporaryFilesThatAnEarlierRunListed) {
    // A name in the service's temporary form, absolute and inside a granted folder: the one entry
    // expected to go.
    const std::string left = root_ + "/picked/.velorin-write-0123456789ab";
    // Same prefix with an extra suffix, so it is not a temporary name and must be kept.
    const std::string lookalike = root_ + "/picked/.velorin-write-0123456789ab.pdf";
    const std::string document = root_ + "/picked/long.pdf";
    spit(left, "half written");
    spit(lookalike, "kept");
    // The list lives outside the granted folders.
    const std::string list = root_ + "/pending-writes";
    using namespace std::string_literals;
    // Entries are NUL-terminated: the absolute temporary name, the lookalike, a real document, a
    // relative temporary name, and a final entry with no terminator; the checks below show that
    // only the first file is deleted.
    spit(list, left + "\0"s + lookalike + "\0"s + document + "\0"s +
                   "picked/.velorin-write-0123456789ab\0"s + "no end");
    // Must be set before the first call, since that call is what starts the clean-up.
    service_.list_pending_writes_in(list);

    // Any call will do; exists changes nothing on disk.
    ASSERT_TRUE(call("exists", {{"path", document}}).has_value());
    // The removal runs beside the first call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The removal runs beside the call, so the test polls for up to five seconds rather than
    // expecting it done when the answer arrives.
    while (fs::exists(left) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(slurp(lookalike), "kept");
    EXPECT_EQ(slurp(document), std::string(1000, 'L'));
    // After the clean-up the list is emptied.
    EXPECT_EQ(slurp(list), "");

    // A write that ends leaves nothing listed, and later calls remove nothing more.
    spit(left, "a file of the same name made since");
    // A later write must leave no entry of its own in the list once it ends, and must not clean up
    // again.
    ASSERT_TRUE(write_file(root_ + "/picked/new.pdf", "%PDF-new").has_value());
    EXPECT_EQ(slurp(list), "");
    // The file recreated under the old temporary name survives, so clean-up ran only on the first
    // call.
    EXPECT_EQ(slurp(left), "a file of the same name made since");
}

// A write through a symlink replaces the target's content while the link stays a link.
TEST_F(FsServiceTest, WriteThroughALinkKeepsTheLink) {
    fs::create_symlink("long.pdf", root_ + "/picked/alias.pdf");
    ASSERT_TRUE(write_file(root_ + "/picked/alias.pdf", "via link").has_value());
    // A write that renamed a new file over the name would have turned the link into a plain file.
    EXPECT_TRUE(fs::is_symlink(root_ + "/picked/alias.pdf"));
    EXPECT_EQ(slurp(root_ + "/picked/long.pdf"), "via link");
}

// Each append adds to the end: an empty file, then "ab", then "cd", gives "abcd".
TEST_F(FsServiceTest, AppendOption) {
    ASSERT_TRUE(write_file(root_ + "/picked/empty.pdf", "ab", R"({"append":true})").has_value());
    ASSERT_TRUE(write_file(root_ + "/picked/empty.pdf", "cd", R"({"append":true})").has_value());
    EXPECT_EQ(slurp(root_ + "/picked/empty.pdf"), "abcd");
}

// A body held elsewhere (the host maps a large write's file) is what is written, in place of
// the request's own buffer, for each way of writing; the owner is let go once the call is done.
TEST_F(FsServiceTest, ABodyHeldElsewhereIsTheOneWritten) {
    // Each way of writing, given both its own body and a view over a buffer held by another
    // object.
    struct Case {
        const char* name;
        const char* file;
        std::optional<std::string> options;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"replace", "long.pdf", std::nullopt, "held"},
        {"createNew", "fresh.pdf", R"({"createNew":true})", "held"},
        {"append", "empty.pdf", R"({"append":true})", "held"},
    };
    for (const Case& c : cases) {
        const std::string target = root_ + "/picked/" + c.file;
        // The weak pointer watches the owner without keeping it alive.
        auto held = std::make_shared<std::string>("held");
        // Expires only once the service drops every reference to the owner.
        std::weak_ptr<std::string> watch = held;
        CallRequest r;
        r.operation = "write_file";
        // The request's own buffer holds different bytes, so writing it would show up as a wrong
        // file content.
        r.body = {'o', 'w', 'n'};
        // The view points into the string the owner keeps alive; it stays valid only as long as
        // body_owner does.
        r.body_view = {reinterpret_cast<const std::uint8_t*>(held->data()), held->size()};
        // After the move the request holds the only strong reference, so expiry below means the
        // service let it go.
        r.body_owner = std::move(held);
        r.headers["path"] = encode_component(target);
        if (c.options) r.headers["options"] = *c.options;
        const auto outcome = call(std::move(r));
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
        EXPECT_EQ(slurp(target), c.expected) << c.name;
        // Checked right after the answer, so the owner must be released by the time the callback
        // runs.
        EXPECT_TRUE(watch.expired()) << c.name;
    }
    // The same rule holds for a write through an open handle.
    CallRequest w;
    w.operation = "open";
    w.args = {{"path", root_ + "/picked/handle.pdf"}, {"options", {{"write", true}, {"create", true}}}};
    const auto rid = call(std::move(w));
    ASSERT_TRUE(rid.has_value()) << rid.error();
    auto held = std::make_shared<std::string>("by handle");
    CallRequest write;
    write.operation = "write";
    write.headers["rid"] = std::to_string(std::get<json>(*rid).get<std::uint32_t>());
    // No body is set here, so the view alone supplies the bytes.
    write.body_view = {reinterpret_cast<const std::uint8_t*>(held->data()), held->size()};
    write.body_owner = held;
    const auto written = call(std::move(write));
    ASSERT_TRUE(written.has_value()) << written.error();
    // The answer is the number of bytes written: nine for "by handle".
    EXPECT_EQ(std::get<json>(*written), held->size());
    EXPECT_TRUE(service_.close_resource(std::get<json>(*rid).get<std::uint32_t>()));
    EXPECT_EQ(slurp(root_ + "/picked/handle.pdf"), "by handle");
}

// Listing reports name and kinds per entry; links leading outside the grants reveal neither file
// nor folder.
TEST_F(FsServiceTest, PickedFolderListingAndExistence) {
    fs::create_symlink("empty.pdf", root_ + "/picked/link.pdf");
    // Links leading out of the grants: what lies there is not told.
    fs::create_symlink("../other/never.pdf", root_ + "/picked/out.pdf");
    // A link to a folder outside the grants, next to a link to a file outside them.
    fs::create_symlink("../other", root_ + "/picked/out-dir");
    const auto listing = call("read_dir", {{"path", root_ + "/picked"}});
    ASSERT_TRUE(listing.has_value()) << listing.error();
    // Entries are expected in name order, each with all three kind flags.
    const json expected = json::array({
        {{"name", "empty.pdf"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}},
        {{"name", "link.pdf"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", true}},
        {{"name", "long.pdf"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}},
        {{"name", "out-dir"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}},
        {{"name", "out.pdf"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}},
        {{"name", "sub"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}},
    });
    // A link inside the grants reports what it leads to, with isFile true.
    EXPECT_EQ(std::get<json>(*listing), expected);

    EXPECT_EQ(std::get<json>(*call("exists", {{"path", root_ + "/picked/long.pdf"}})), true);
    EXPECT_EQ(std::get<json>(*call("exists", {{"path", root_ + "/picked/nope.pdf"}})), false);
}

// mkdir in a dropped folder: recursive creation, repeating it, a missing parent without recursion,
// and a file in the way.
TEST_F(FsServiceTest, MkdirInADroppedFolder) {
    const std::string made = root_ + "/dropped/x/y/z";
    ASSERT_TRUE(call("mkdir", {{"path", made}, {"options", {{"recursive", true}}}}).has_value());
    EXPECT_TRUE(fs::is_directory(made));
    // Recursive creation of a folder that already exists succeeds again.
    ASSERT_TRUE(call("mkdir", {{"path", made}, {"options", {{"recursive", true}}}}).has_value());
    // Without options, a missing parent folder gives not_found.
    const auto flat = call("mkdir", {{"path", root_ + "/dropped/q/r"}});
    EXPECT_EQ(flat.error(), (CallError{ErrorKind::not_found,
                                       "failed to create directory at path: " + root_ +
                                           "/dropped/q/r with error: No such file or directory"}));
    // A file where a folder must be is no folder, whether it ends the path or not.
    for (const std::string& file :
         {root_ + "/dropped/a/b/deep.pdf", root_ + "/dropped/a/b/deep.pdf/more"}) {
        SCOPED_TRACE(file);
        // Recursive mode does not hide a file standing where a folder must be.
        const auto over = call("mkdir", {{"path", file}, {"options", {{"recursive", true}}}});
        ASSERT_FALSE(over.has_value());
        // A file at the end of the path is not_a_folder; one partway along is not_found; both
        // quote the same system error.
        EXPECT_EQ(over.error().kind,
                  file.ends_with("more") ? ErrorKind::not_found : ErrorKind::not_a_folder);
        EXPECT_TRUE(over.error().message.ends_with(" with error: Not a directory")) << over.error();
    }
}

// A line reader returns one line per call, then null once, and after that its id is gone.
TEST_F(FsServiceTest, LinesOneAtATimeThenNull) {
    // A CRLF ending, an LF ending, an empty line, and a final accented line with no ending.
    spit(root_ + "/picked/notes.txt", "premier\r\nsecond\n\nété");
    const auto rid = call("read_text_file_lines", {{"path", root_ + "/picked/notes.txt"}});
    ASSERT_TRUE(rid.has_value()) << rid.error();
    const json id = std::get<json>(*rid);
    std::vector<json> lines;
    // Five calls: four lines and the null that ends them.
    for (int i = 0; i < 5; ++i) {
        const auto next = call("read_text_file_lines_next", {{"rid", id}});
        ASSERT_TRUE(next.has_value()) << next.error();
        lines.push_back(std::get<json>(*next));
    }
    // The CR of CRLF is dropped, the empty line is kept, and the last line needs no newline.
    EXPECT_EQ(lines, (std::vector<json>{"premier", "second", "", "été", nullptr}));
    // Reaching the end frees the resource without any close.
    EXPECT_FALSE(service_.holds_resource(id.get<std::uint32_t>()));
    EXPECT_EQ(call("read_text_file_lines_next", {{"rid", id}}).error(),
              (CallError{ErrorKind::invalid_argument, "resource id is invalid"}));

    // The first line is valid; the second holds bytes that are not valid UTF-8.
    spit(root_ + "/picked/bad.txt", "ok\n\xff\xfe\n");
    const json bad = std::get<json>(*call("read_text_file_lines", {{"path", root_ + "/picked/bad.txt"}}));
    EXPECT_EQ(std::get<json>(*call("read_text_file_lines_next", {{"rid", bad}})), "ok");
    // The bad line gives an io error, and the reader is kept, which is why close still returns
    // true.
    EXPECT_EQ(call("read_text_file_lines_next", {{"rid", bad}}).error(),
              (CallError{ErrorKind::io,
                         "failed to read file at path: " + root_ +
                             "/picked/bad.txt with error: stream did not contain valid UTF-8"}));
    // close_resource returns true only for an id the service still held.
    EXPECT_TRUE(service_.close_resource(bad.get<std::uint32_t>()));
}

// A handle opened for writing takes bytes from a raw body or from a JSON array, and both end up in
// order in the file.
TEST_F(FsServiceTest, OpenThenWriteRawBody) {
    const std::string target = root_ + "/picked/handle.pdf";
    const auto rid = call("open", {{"path", target}, {"options", {{"write", true}, {"create", true}}}});
    ASSERT_TRUE(rid.has_value()) << rid.error();
    CallRequest w;
    w.operation = "write";
    w.headers["rid"] = std::to_string(std::get<json>(*rid).get<std::uint32_t>());
    // The raw body path: three bytes, answered with 3.
    w.body = {'a', 'b', 'c'};
    const auto written = call(std::move(w));
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(std::get<json>(*written), 3);
    // The JSON path: a byte array whose values follow "abc" in the file.
    const auto more = call("write", {{"rid", std::get<json>(*rid)}, {"data", {100, 101}}});
    ASSERT_TRUE(more.has_value()) << more.error();
    EXPECT_TRUE(service_.close_resource(std::get<json>(*rid).get<std::uint32_t>()));
    EXPECT_EQ(slurp(target), "abcde");

    const auto read_only = call("open", {{"path", root_ + "/picked/long.pdf"}});
    ASSERT_TRUE(read_only.has_value());
    // A handle opened with no options reads only; writing through it fails with the system's bad
    // descriptor error.
    const auto refused = call("write", {{"rid", std::get<json>(*read_only)}, {"data", {1}}});
    EXPECT_EQ(refused.error(),
              (CallError{ErrorKind::io, "failed to write file at path: " + root_ +
                                            "/picked/long.pdf with error: Bad file descriptor"}));
    // create without write or append is refused by option checks, before the path is opened.
    EXPECT_EQ(
        call("open", {{"path", root_ + "/picked/n.pdf"}, {"options", {{"create", true}}}}).error(),
        (CallError{ErrorKind::invalid_argument,
                   "invalid open options: creating or truncating needs write or append"}));
    // Opening is subject to the same grants as the other operations.
    EXPECT_EQ(call("open", {{"path", root_ + "/other/never.pdf"}}).error(),
              (CallError{ErrorKind::forbidden, "forbidden path: " + root_ + "/other/never.pdf"}));
}

// A FIFO (or a device) could keep a worker waiting for ever: refused before any wait.
TEST_F(FsServiceTest, OnlyRegularFilesAreOpened) {
    // A FIFO with a granted name, opened nowhere else; opening it could block until a peer shows
    // up.
    const std::string fifo = root_ + "/picked/pipe.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A single device file granted by name, to check devices are refused like FIFOs.
    service_.grants()->grant_file("/dev/zero");
    const std::string not_regular = " with error: not a regular file";
    struct Case {
        std::string op;
        std::string path;
        json options;
    };
    // Every kind of read open, and write opens with and without create.
    const std::vector<Case> cases = {
        {"read_file", fifo, nullptr},
        {"read_text_file", fifo, nullptr},
        {"read_text_file_lines", fifo, nullptr},
        {"open", fifo, nullptr},
        {"open", fifo, {{"write", true}}},
        {"open", fifo, {{"read", true}, {"write", true}, {"create", true}}},
        {"read_file", "/dev/zero", nullptr},
    };
    // The trace prints the options as JSON text, or null when there are none.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + c.path + " " + c.options.dump());
        json args = {{"path", c.path}};
        // Options are added only when the case has some.
        if (!c.options.is_null()) args["options"] = c.options;
        EXPECT_EQ(call(c.op, args).error(),
                  (CallError{ErrorKind::not_a_file,
                             "failed to open file at path: " + c.path + not_regular}));
    }
    // Appending to the FIFO through write_file is refused the same way.
    EXPECT_EQ(
        write_file(fifo, "x", R"({"append":true})").error(),
        (CallError{ErrorKind::not_a_file, "failed to open file at path: " + fifo + not_regular}));
    // A FIFO is not a folder either.
    EXPECT_EQ(call("read_dir", {{"path", fifo}}).error(),
              (CallError{ErrorKind::not_a_folder, "failed to read directory at path: " + fifo +
                                                      " with error: Not a directory"}));
    // A folder is no file either.
    EXPECT_EQ(call("open", {{"path", root_ + "/picked/sub"}}).error(),
              (CallError{ErrorKind::not_a_file, "failed to open file at path: " + root_ +
                                                    "/picked/sub with error: Is a directory"}));
}

// Modes passed by the page keep only permission bits, and the umask still applies; a replaced file
// drops its setuid bit.
TEST_F(FsServiceTest, ModesThePageGivesArePermissionBitsOnly) {
    // Reads the umask by setting and restoring it; with 022 the expected mode is 0755.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    const mode_t expected = 0755 & ~mask;
    const std::string r = root_ + "/picked/";
    // Whatever bits beyond 0777 these modes carry must not appear on the result.
    ASSERT_TRUE(write_file(r + "new.pdf", "x", R"({"createNew":true,"mode":3565})").has_value());
    ASSERT_TRUE(write_file(r + "app.pdf", "x", R"({"append":true,"mode":3565})").has_value());
    // createNew through open, with special bits in the mode.
    ASSERT_TRUE(call("open", {{"path", r + "h.pdf"},
                              {"options", {{"write", true}, {"createNew", true}, {"mode", 03755}}}})
                    .has_value());
    // mkdir follows the same rule for its mode.
    ASSERT_TRUE(call("mkdir", {{"path", r + "made"}, {"options", {{"mode", 07755}}}}).has_value());
    for (const char* name : {"new.pdf", "app.pdf", "h.pdf", "made"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::stat((r + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, expected);
    }
    // A replaced setuid file does not stay setuid.
    ASSERT_EQ(::chmod((r + "long.pdf").c_str(), 04755), 0);
    ASSERT_TRUE(write_file(r + "long.pdf", "y").has_value());
    struct stat st {};
    ASSERT_EQ(::stat((r + "long.pdf").c_str(), &st), 0);
    // The file was 04755 before the write and is 0755 after it.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Open handles and line readers share one cap; reads that hold no handle stay usable when it is
// reached.
TEST_F(FsServiceTest, OpenHandlesAreCapped) {
    std::vector<std::uint32_t> rids;
    // Fill the cap exactly, keeping each id so one can be closed later.
    for (std::size_t i = 0; i < FsService::kMaxOpenResources; ++i) {
        const auto rid = call("open", {{"path", root_ + "/picked/long.pdf"}});
        ASSERT_TRUE(rid.has_value()) << i << ": " << rid.error();
        rids.push_back(std::get<json>(*rid).get<std::uint32_t>());
    }
    // The message states the cap as 256, so it must agree with kMaxOpenResources.
    const CallError full{
        ErrorKind::io,
        "too many open files: at most 256 file handles and line readers may be open at "
        "once; close one first"};
    EXPECT_EQ(call("open", {{"path", root_ + "/picked/long.pdf"}}).error(), full);
    // A line reader counts against the same cap as a handle.
    EXPECT_EQ(call("read_text_file_lines", {{"path", root_ + "/picked/long.pdf"}}).error(), full);
    // Reads that hold nothing still work, and a closed handle makes room.
    EXPECT_TRUE(call("read_file", {{"path", root_ + "/picked/long.pdf"}}).has_value());
    // Freeing any one slot makes room for the next open.
    EXPECT_TRUE(service_.close_resource(rids.back()));
    EXPECT_TRUE(call("open", {{"path", root_ + "/picked/long.pdf"}}).has_value());
}

// A child process holds write leases on files: opening one waits until the child lets go,
// as a read on a stalled mount waits.
class Leases {
public:
    // Forks a child that holds a write lease on each path and waits for ever; held() is true only
    // once the child has confirmed every lease.
    explicit Leases(const std::vector<std::string>& paths) {
        int ready[2];
        // If the pipe cannot be made, no child is started and held() stays false.
        if (::pipe(ready) != 0) return;
        // A failed fork also leaves held() false, because the parent's read below returns no byte.
        pid_ = ::fork();
        // Child branch: it never returns, ending only by _exit or by the parent's kill.
        if (pid_ == 0) {
            ::signal(SIGIO, SIG_IGN);  // the note of a lease break
            for (const std::string& path : paths) {
                // A write lease needs a read-only descriptor in the holding process.
                const int fd = ::open(path.c_str(), O_RDONLY);
                // Any failure ends the child without the ready byte, and the parent sees end of
                // file.
                if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) ::_exit(1);
            }
            // One byte tells the parent every lease is in place.
            [[maybe_unused]] const auto n = ::write(ready[1], "r", 1);
            // The child just waits here; the leases stay in force while it lives.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        // ready[1] is closed in the parent before this read, so the child's exit alone yields end
        // of file.
        char c = 0;
        // True only if the child wrote its byte; an early exit gives 0.
        held_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~Leases() { release(); }
    [[nodiscard]] bool held() const { return held_; }
    // Kills the child and reaps it; pid_ is reset so a second call, such as the destructor's, does
    // nothing.
    void release() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    // The child's pid in the parent, or -1 when there is none.
    pid_t pid_ = -1;
    // Whether every lease was taken.
    bool held_ = false;
};

// Reads stuck on leased files occupy neither every worker nor the destructor; reads in another
// folder still get answered.
TEST_F(FsServiceTest, StuckReadsHoldNeitherEveryWorkerNorTheServiceGoingAway) {
    std::vector<std::string> stuck;
    // Eight leased files in one folder.
    for (int i = 0; i < 8; ++i) {
        stuck.push_back(root_ + "/picked/stuck" + std::to_string(i) + ".pdf");
        spit(stuck.back(), "stuck");
    }
    Leases leases(stuck);
    ASSERT_TRUE(leases.held());
    // A separate service sharing the fixture's grants, so the test can destroy it while reads are
    // still stuck.
    auto service = std::make_unique<FsService>(service_.grants());
    // The answers may come after this test's frame is gone: they only count.
    auto answered = std::make_shared<std::atomic<int>>(0);
    for (const std::string& path : stuck) {
        CallRequest r;
        r.operation = "read_file";
        r.args = {{"path", path}};
        // Each callback only counts; none touches the test's stack.
        service->call(std::move(r), [answered](CallOutcome) { ++*answered; });
    }
    // A read in another folder is answered while those wait (the ones in the stuck folder wait
    // behind its limit).
    std::promise<CallOutcome> other;
    // This read is in the dropped tree, a folder different from the stuck one.
    CallRequest r;
    r.operation = "read_file";
    r.args = {{"path", root_ + "/dropped/a/b/deep.pdf"}};
    service->call(std::move(r), [&other](CallOutcome o) { other.set_value(std::move(o)); });
    auto future = other.get_future();
    // It must be answered within ten seconds while all eight others are still stuck.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto deep = future.get();
    ASSERT_TRUE(deep.has_value()) << deep.error();
    EXPECT_EQ(bytes_text(deep), "deep");
    // None of the stuck reads has been answered yet.
    EXPECT_EQ(answered->load(), 0);
    // Stuck reads do not make the worker pool grow past its bound.
    EXPECT_LE(service->worker_count(), FsService::kMaxWorkers);

    // Going away does not wait for the stuck reads: they are still unanswered after it.
    service.reset();
    // Destroying the service returned without waiting for the stuck reads.
    EXPECT_EQ(answered->load(), 0);
    leases.release();
}

// A local process swaps a link between a granted file and one outside while the page reads
// through it: the file checked is the file read, so the outside one is never read.
TEST_F(FsServiceTest, ALinkSwappedAfterTheCheckReadsNothingOutside) {
    // The link starts out pointing at a granted file in the same folder.
    const std::string link = root_ + "/picked/swap.pdf";
    fs::create_symlink("long.pdf", link);
    std::atomic<bool> done{false};
    // Swaps the link target over and over by renaming a freshly made link onto it, so the name
    // always exists and points one way or the other.
    std::thread swapper([&] {
        for (int i = 0; !done.load(); ++i) {
            const std::string next = root_ + "/picked/.swap";
            ::unlink(next.c_str());
            // Even steps point outside the grants, odd steps back to long.pdf.
            if (::symlink(i % 2 == 0 ? "../other/never.pdf" : "long.pdf", next.c_str()) == 0) {
                ::rename(next.c_str(), link.c_str());
            }
        }
    });
    // Each read must either return long.pdf's bytes or be refused as forbidden.
    int inside = 0, outside = 0, refused = 0;
    std::string other;
    for (int i = 0; i < 3000; ++i) {
        const auto got = call("read_file", {{"path", link}});
        // Any refusal other than forbidden on this path is kept in `other` so its message shows up
        // in the failure.
        if (!got) {
            ++refused;
            // Only the exact forbidden error for this path counts as an expected refusal.
            if (got.error() != CallError{ErrorKind::forbidden, "forbidden path: " + link})
                other = got.error().message;
        } else if (bytes_text(got) == std::string(1000, 'L')) {
            ++inside;
        } else {
            ++outside;
        }
    }
    // Writes and appends through it never reach the outside file either.
    int written = 0;
    // A replace then an append per round, a thousand writes in all, each racing the swaps.
    for (int i = 0; i < 500; ++i) {
        if (write_file(link, "written").has_value()) ++written;
        if (write_file(link, "+", R"({"append":true})").has_value()) ++written;
    }
    done.store(true);
    swapper.join();
    // No read returned anything but long.pdf's content.
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(other, "");
    EXPECT_GT(inside, 0);
    // Every read either succeeded on long.pdf or was refused; nothing else happened.
    EXPECT_EQ(inside + refused, 3000);
    EXPECT_GT(written, 0);
    EXPECT_EQ(slurp(root_ + "/other/never.pdf"), "never");
    // The last replace wrote "written", and an append after it may have added "+".
    EXPECT_TRUE(slurp(root_ + "/picked/long.pdf").starts_with("written"));
}

// Percent escapes decode to raw bytes in either hex case; '+' stays as it is, and a truncated or
// non-hex escape gives no value.
TEST(PercentDecode, Table) {
    // The expected result is given as a literal, so this checks encoded slashes, spaces, a
    // two-byte character and a hash together.
    EXPECT_EQ(percent_decode("%2Fa%20b%C2%B0%23"), "/a b°#");
    EXPECT_EQ(percent_decode("plain+text"), "plain+text");
    // Lowercase hex is accepted, and the decoded byte is returned as it is, not checked for valid
    // UTF-8.
    EXPECT_EQ(percent_decode("%e9"), "\xe9");
    // A lone '%', an escape with one digit, and one with non-hex digits all give no value.
    EXPECT_FALSE(percent_decode("%"));
    EXPECT_FALSE(percent_decode("%2"));
    EXPECT_FALSE(percent_decode("%zz"));
}

}  // namespace
}  // namespace velorin
