/*
 * Tests the two-way mapping between native file-name bytes and the text a page receives, first on
 * its own and then through the dialog, opener and fs services of an Application. A table of names
 * is encoded, checked to be valid UTF-8 that nlohmann::json can write, and decoded back, and a
 * brute-force loop covers byte pairs and triples. The NamesAcrossTheBridge fixture makes a
 * temporary folder and file whose names hold Latin-1 bytes, puts a FakeDesktop and fresh grants
 * into a HostState, and builds the Application from three services. Each test then dispatches
 * command addresses, waits for their answers, and checks that names the page got lead back to the
 * bytes on disk.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "application.hpp"
#include "call_error_printing.hpp"
#include "desktop_services.hpp"
#include "fs_service.hpp"
#include "native_names.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One row of the table: a name as raw bytes on the system and the text the page must get for it;
// `what` is only shown in the failure trace.
struct NameCase {
    const char* what;
    std::string native;
    std::string text;  // its form for the page
};

// U+F7E8 is EF 9F A8 and U+F7B0 is EF 9E B0: the escapes of the bytes E8 and B0.
const NameCase kNames[] = {
    {"empty", "", ""},
    {"ASCII", "Conclusions.pdf", "Conclusions.pdf"},
    {"UTF-8 accents", "Pièce n°1 été.pdf", "Pièce n°1 été.pdf"},
    {"UTF-8 of every length", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"Latin-1", "Pi\xe8" "ce n\xb0" "1.pdf", "Pi\xef\x9f\xa8" "ce n\xef\x9e\xb0" "1.pdf"},
    {"Latin-1 folder", "/tmp/Dossier \xe9t\xe9", "/tmp/Dossier \xef\x9f\xa9t\xef\x9f\xa9"},
    {"lone continuation bytes", "\x80" "a\xbf", "\xef\x9e\x80" "a\xef\x9e\xbf"},
    {"the highest byte", "\xff", "\xef\x9f\xbf"},
    {"overlong slash", "\xc0\xaf", "\xef\x9f\x80\xef\x9e\xaf"},
    {"overlong three bytes", "\xe0\x80\xaf", "\xef\x9f\xa0\xef\x9e\x80\xef\x9e\xaf"},
    {"overlong four bytes", "\xf0\x82\x82\xac",
     "\xef\x9f\xb0\xef\x9e\x82\xef\x9e\x82\xef\x9e\xac"},
    {"surrogate", "\xed\xa0\x80", "\xef\x9f\xad\xef\x9e\xa0\xef\x9e\x80"},
    {"past U+10FFFF", "\xf4\x90\x80\x80",
     "\xef\x9f\xb4\xef\x9e\x90\xef\x9e\x80\xef\x9e\x80"},
    {"cut short before a letter", "\xe2\x82" "a", "\xef\x9f\xa2\xef\x9e\x82" "a"},
    {"cut short at the end", "x\xf0\x9f\x98", "x\xef\x9f\xb0\xef\x9e\x9f\xef\x9e\x98"},
    {"lowest escape character", "\xef\x9e\x80", "\xef\x9f\xaf\xef\x9e\x9e\xef\x9e\x80"},
    {"highest escape character", "\xef\x9f\xbf", "\xef\x9f\xaf\xef\x9e\x9f\xef\x9e\xbf"},
    {"escape character beside a Latin-1 byte", "\xe9\xef\x9f\xa9",
     "\xef\x9f\xa9\xef\x9f\xaf\xef\x9e\x9f\xef\x9e\xa9"},
    {"private use just below the escapes", "\xef\x9d\xbf", "\xef\x9d\xbf"},
    {"private use just above the escapes", "\xef\xa0\x80", "\xef\xa0\x80"},
};

// For each row, encoding must give exactly the expected text, and decoding that text must restore
// the original bytes. ASSERT leaves the test at the first row whose encoding or decoding fails, so
// `*text` and `*back` are never read from an error.
TEST(NativeNames, EncodeAndDecodeATableOfNames) {
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.what);
        const auto text = encode_native_name(c.native);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, c.text);
        std::size_t bad = 0;
        // valid_utf8 reports the offset of the first bad byte through its out-parameter; it is
        // only printed on failure.
        EXPECT_TRUE(valid_utf8(*text, bad)) << "first bad byte at " << bad;
        // nlohmann::json throws on dump when a string is not valid UTF-8, so this proves the
        // encoded text can cross the bridge.
        EXPECT_NO_THROW((void)json(*text).dump());
        const auto back = decode_native_name(*text);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, c.native);
    }
}

// Starting both loops at 1 leaves out the NUL byte, which both directions refuse. That gives 255 ×
// 255 = 65025 pairs and as many triples, and each failure prints its bytes in hex.
TEST(NativeNames, EveryPairAndTripleOfBytesComesBack) {
    // Every pair, and every triple that starts with the escapes' lead byte, round-trips.
    const auto round_trip = [](const std::string& native) {
        const auto text = encode_native_name(native);
        std::size_t bad = 0;
        // All three must hold: encoding succeeds, its output is valid UTF-8, and decoding gives
        // back the same bytes. Because of the short-circuit, decoding only runs on a text that
        // exists.
        return text && valid_utf8(*text, bad) && decode_native_name(*text) == native;
    };
    for (int a = 1; a < 256; ++a) {
        for (int b = 1; b < 256; ++b) {
            const std::string pair{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_TRUE(round_trip(pair)) << std::hex << a << " " << b;
            // EF is the lead byte of every escape character. A leading EF followed by any two
            // bytes therefore covers escape characters already present in a native name, as well
            // as sequences around them that are cut short or malformed.
            const std::string triple{'\xef', static_cast<char>(a), static_cast<char>(b)};
            ASSERT_TRUE(round_trip(triple)) << std::hex << "ef " << a << " " << b;
        }
    }
}

TEST(NativeNames, NulIsRefusedBothWays) {
    // The NUL sits inside the literal, so the length 7 is given explicitly; without it the string
    // would stop after "a.pdf".
    const std::string with_nul("a.pdf\0b", 7);
    EXPECT_EQ(encode_native_name(with_nul).error(), "a file name cannot hold a NUL character");
    EXPECT_EQ(decode_native_name(with_nul).error(), "a file name cannot hold a NUL character");
}

TEST(NativeNames, DecodingKeepsBytesThatAreNotEscapes) {
    // A percent-encoded header may carry raw bytes: they stay what they are.
    EXPECT_EQ(decode_native_name("/x/Pi\xe8" "ce"), "/x/Pi\xe8" "ce");
    // An escape character cut short is no escape.
    EXPECT_EQ(decode_native_name("\xef\x9f"), "\xef\x9f");
}

// The value mixes valid UTF-8, raw Latin-1 bytes, a bare 0xFF and an escape character, in arrays,
// an object key and a nested value, so dump throws before encoding.
TEST(NativeNames, JsonWithSystemTextCanBeWritten) {
    json value = {{"paths", {"/ok/été", "/x/Pi\xe8" "ce", "/x/\xef\x9f\xa9"}},
                  {"nested", {{"Dossier \xe9t\xe9", {{"n", 1}, {"s", "\xff"}}}}},
                  {"number", 3}};
    EXPECT_THROW((void)value.dump(), json::type_error);
    // encode_native_strings walks the whole value. Object keys are rewritten too, as the nested
    // expectation shows, while the number and the already valid "/ok/été" are left alone.
    encode_native_strings(value);
    ASSERT_NO_THROW((void)value.dump());
    // Valid text is left as it is, escape characters included: it is no native name.
    EXPECT_EQ(value["paths"], json({"/ok/été", "/x/Pi\xef\x9f\xa8" "ce", "/x/\xef\x9f\xa9"}));
    EXPECT_EQ(value["nested"], json({{"Dossier \xef\x9f\xa9t\xef\x9f\xa9",
                                      {{"n", 1}, {"s", "\xef\x9f\xbf"}}}}));
    EXPECT_EQ(value["number"], 3);
    // page_text applies the same encoding to a message meant for the page: a raw byte inside is
    // escaped and already valid text is returned unchanged.
    EXPECT_EQ(page_text("forbidden path: /x/\xe9"), "forbidden path: /x/\xef\x9f\xa9");
    EXPECT_EQ(page_text("déjà valide"), "déjà valide");
}

// The desktop as a user with a file manager and dialogs would answer.
class FakeDesktop final : public Desktop {
public:
    // Each override records what it was asked and calls its callback before returning, so a
    // dispatched call gets its answer without a real desktop. open_uri ignores the program.
    void open_uri(const std::string& uri, const std::optional<std::string>&, OpenDone done) override {
        opened.push_back(uri);
        done({});
    }
    void reveal(const std::vector<std::string>& paths, OpenDone done) override {
        revealed = paths;
        done({});
    }
    // Keeps the options so a test can check what the dialog was asked to show, then answers with
    // whatever the test put in `answer`.
    void pick(const FileDialogOptions& options, PathsDone done) override {
        asked = options;
        done(answer);
    }
    void message(const MessageOptions&, ButtonDone done) override { done(std::nullopt); }

    // Paths the next dialog returns; tests set this before calling dialog open or save.
    std::optional<std::vector<std::string>> answer;
    std::optional<FileDialogOptions> asked;
    std::vector<std::string> opened;
    std::vector<std::string> revealed;
};

// The page's text percent-encoded byte by byte, as the write_file header carries it.
std::string header_path(std::string_view text) {
    // Each byte, including letters and '/', becomes '%' and two uppercase hex digits, so "/a"
    // gives "%2F%61". `escape` holds those three characters plus the terminator that snprintf
    // writes.
    std::string out;
    char escape[4];
    for (const char ch : text) {
        std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(ch));
        out += escape;
    }
    return out;
}

// Shortcut for the page form of a native name. The names passed to it here hold no NUL, which is
// the only refusal the tests above show for encoding.
std::string encoded(const std::string& native) { return *encode_native_name(native); }

class NamesAcrossTheBridge : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place. canonical resolves any link in the temporary path, so
    // the paths the services answer with compare equal to root_.
    void SetUp() override {
        char tmpl[] = "/tmp/velorin-names-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = fs::canonical(tmpl).string();
        folder_ = root_ + "/Dossier \xe9t\xe9";
        file_ = folder_ + "/Pi\xe8" "ce n\xb0" "1.pdf";
        fs::create_directories(folder_);
        std::ofstream(file_, std::ios::binary) << "%PDF-1.4 latin";
        // The desktop and grants must be in HostState before services() runs, since FsService is
        // handed state_->grants at that point and would keep an older object otherwise. The grants
        // start empty, so nothing is reachable until a folder is picked or granted.
        state_->desktop = desktop_;
        state_->last_folder_file = root_ + "/state/last-picked-folder.json";
        state_->grants = std::make_shared<FileAccessGrants>();
        app_ = std::make_unique<Application>(CompiledContext{}, services());
    }
    void TearDown() override { fs::remove_all(root_); }

    ServiceList services() {
        ServiceList list;
        list.add(make_opener_service(state_, 0));
        list.add(make_dialog_service(state_, 1));
        list.add(std::make_unique<FsService>(state_->grants, 1));
        return list;
    }

    // dispatch answers through a callback, and the promise lets the test block until it fires. The
    // lambda captures `answer` by reference, which holds only because get() waits here before the
    // function returns.
    CallOutcome call(std::string_view address, CallRequest request) {
        std::promise<CallOutcome> answer;
        app_->dispatch(*parse_command_address(address), std::move(request),
                       [&](CallOutcome outcome) { answer.set_value(std::move(outcome)); });
        return answer.get_future().get();
    }
    // For calls whose whole request is the JSON arguments, with no headers or body.
    CallOutcome call(std::string_view address, json args) {
        CallRequest request;
        request.args = std::move(args);
        return call(address, std::move(request));
    }

    // root_ is the canonical temporary folder; folder_ and file_ are native byte paths below it,
    // not valid UTF-8.
    std::string root_, folder_, file_;
    std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
    std::shared_ptr<HostState> state_ = std::make_shared<HostState>();
    std::unique_ptr<Application> app_;
};

// The test makes no grant itself, so it is picking the folder through the dialog that lets fs
// list, read and write in it. The page sends back only the encoded forms it received, and every
// call must turn them into the native bytes.
TEST_F(NamesAcrossTheBridge, APickedLatin1FolderCanBeListedReadAndWrittenIn) {
    desktop_->answer = std::vector<std::string>{folder_};
    const auto picked = call("plugin:dialog|open", json{{"options", {{"directory", true}}}});
    ASSERT_TRUE(picked.has_value()) << picked.error();
    const json& answer = std::get<json>(*picked);
    EXPECT_EQ(answer, encoded(folder_));

    // The page builds paths from the answer as it came.
    const std::string folder = answer.get<std::string>();
    // The path argument is the encoded folder exactly as the dialog returned it.
    const auto listing = call("plugin:fs|read_dir", json{{"path", folder}});
    ASSERT_TRUE(listing.has_value()) << listing.error();
    const json& entries = std::get<json>(*listing);
    ASSERT_EQ(entries.size(), 1u);
    const std::string name = entries[0]["name"].get<std::string>();
    EXPECT_EQ(name, "Pi\xef\x9f\xa8" "ce n\xef\x9e\xb0" "1.pdf");

    const auto read = call("plugin:fs|read_file", json{{"path", folder + "/" + name}});
    ASSERT_TRUE(read.has_value()) << read.error();
    const auto& bytes = std::get<std::vector<std::uint8_t>>(*read);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "%PDF-1.4 latin");

    CallRequest write;
    // The new name mixes valid UTF-8 ("Pièce n°001 - ") with the escaped name. After decoding, the
    // accented part stays UTF-8 and only the escapes become Latin-1 bytes again, as the path
    // opened below shows.
    const std::string copy = "Pièce n°001 - " + name;
    // write_file takes its path from a percent-encoded header, not from JSON args. The service
    // must undo the percent encoding and then the name escapes, in that order, for the file to
    // land under folder_.
    write.headers = {{"path", header_path(folder + "/" + copy)}, {"options", "{}"}};
    write.body = {'%', 'P', 'D', 'F'};
    const auto written = call("plugin:fs|write_file", std::move(write));
    ASSERT_TRUE(written.has_value()) << written.error();
    std::ifstream in(folder_ + "/Pièce n°001 - Pi\xe8" "ce n\xb0" "1.pdf", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF");
}

// A name that is already valid UTF-8 but holds an escape character must not be decoded as if that
// character came from a raw byte. Encoding escapes the character itself into three escape
// characters, so decoding the listed name yields the original bytes, and read_file finds the file.
TEST_F(NamesAcrossTheBridge, AValidNameHoldingEscapeCharactersStillNamesItsFile) {
    const std::string odd = folder_ + "/odd \xef\x9f\xa9.pdf";  // U+F7E9 in a valid name
    std::ofstream(odd, std::ios::binary) << "odd";
    ASSERT_TRUE(state_->grants->grant_folder(folder_, false));
    const auto listing = call("plugin:fs|read_dir", json{{"path", encoded(folder_)}});
    ASSERT_TRUE(listing.has_value()) << listing.error();
    const json& entries = std::get<json>(*listing);
    ASSERT_EQ(entries.size(), 2u);
    // Index 1 relies on read_dir listing "Pi..." first, as the trailing comment notes.
    const std::string name = entries[1]["name"].get<std::string>();  // after "Pi..."
    EXPECT_EQ(name, "odd \xef\x9f\xaf\xef\x9e\x9f\xef\x9e\xa9.pdf");
    const auto read = call("plugin:fs|read_file", json{{"path", encoded(folder_) + "/" + name}});
    ASSERT_TRUE(read.has_value()) << read.error();
    const auto& bytes = std::get<std::vector<std::uint8_t>>(*read);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "odd");
}

TEST_F(NamesAcrossTheBridge, PathArgumentsOfEveryServiceAreDecoded) {
    // The dialog starts where the page says, in native bytes.
    desktop_->answer = std::nullopt;
    // defaultPath is a path, so the dialog receives native bytes. title is plain text and reaches
    // the desktop with the escape character still in it. The answer is nullopt, so the dialog
    // returns no path.
    ASSERT_TRUE(call("plugin:dialog|save",
                     json{{"options", {{"defaultPath", encoded(file_)}, {"title", "Pi\xef\x9f\xa8"}}}})
                    .has_value());
    ASSERT_TRUE(desktop_->asked.has_value());
    EXPECT_EQ(desktop_->asked->default_path, file_);
    EXPECT_EQ(desktop_->asked->title, "Pi\xef\x9f\xa8") << "a title is no path";

    // The opener opens and shows the picked folder by the name the page got.
    desktop_->answer = std::vector<std::string>{folder_};
    // open_path on the folder succeeds only after the folder has been picked here, which makes it
    // openable. The URI given to the desktop percent-encodes the native bytes, so the Latin-1 byte
    // shows as %E9.
    ASSERT_TRUE(call("plugin:dialog|open", json{{"options", {{"directory", true}}}}).has_value());
    const auto opened = call("plugin:opener|open_path", json{{"path", encoded(folder_)}});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_EQ(desktop_->opened.size(), 1u);
    EXPECT_TRUE(desktop_->opened[0].ends_with("/Dossier%20%E9t%E9")) << desktop_->opened[0];
    ASSERT_TRUE(call("plugin:opener|reveal_item_in_dir", json{{"paths", {encoded(file_)}}})
                    .has_value());
    EXPECT_EQ(desktop_->revealed, std::vector<std::string>{file_});

    // A NUL is refused before any service sees it; the refusal names no raw byte.
    const auto nul = call("plugin:fs|read_file", json{{"path", folder_ + std::string("\0x", 2)}});
    EXPECT_EQ(nul.error(),
              (CallError{ErrorKind::invalid_argument, "a file name cannot hold a NUL character"}));
    // The decoded path lies under root_ but outside the picked folder, so the refusal is
    // forbidden. Its message goes through page_text, which escapes the raw byte it would otherwise
    // carry.
    const auto forbidden = call("plugin:fs|read_file", json{{"path", encoded(root_ + "/\xe9")}});
    EXPECT_EQ(forbidden.error(),
              (CallError{ErrorKind::forbidden, "forbidden path: " + root_ + "/\xef\x9f\xa9"}));
}

// Picking a folder writes it to last_folder_file as JSON holding its encoded text, so the file can
// be parsed even though the name is not UTF-8.
TEST_F(NamesAcrossTheBridge, TheRememberedLatin1FolderIsGrantedAgain) {
    desktop_->answer = std::vector<std::string>{folder_};
    ASSERT_TRUE(call("plugin:dialog|open", json{{"options", {{"directory", true}}}}).has_value());
    std::ifstream saved(state_->last_folder_file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(saved), {}};
    EXPECT_EQ(json::parse(text), json({{"folder", encoded(folder_)}}));

    // As after a restart: new grants, the folder read back from the file.
    auto later = std::make_shared<HostState>();
    later->last_folder_file = state_->last_folder_file;
    // A new HostState that only knows the file's location reads the folder back, decodes it, and
    // restores both the file grant inside it and the right to open the folder itself.
    restore_last_picked_folder(*later);
    EXPECT_TRUE(later->grants->check(file_).has_value());
    EXPECT_TRUE(later->open_paths->check_open_path(folder_).has_value());
}

}  // namespace
}  // namespace velorin
