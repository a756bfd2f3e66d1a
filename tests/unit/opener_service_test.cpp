/*
 * Tests the opener and shell services as the host builds them with make_native_services, behind
 * the permission table of the compiled context, with a RecordingDesktop in place of the real
 * desktop. SetUp puts a temporary bin folder holding an executable firefox alone on PATH, so
 * program lookup sees only what each test creates, and TearDown restores the previous PATH. Each
 * test dispatches command addresses and checks either the exact CallError or what the desktop was
 * asked to open or reveal. Together these show that refused calls leave the desktop untouched.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "application.hpp"
#include "call_error_printing.hpp"
#include "desktop_services.hpp"
#include "native_services.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using enum ErrorKind;

// The desktop as the services reach it: records what it is asked to open and says ok.
class RecordingDesktop final : public Desktop {
public:
    // One open_uri request: `program` holds the absolute path the service resolved, or nullopt
    // when no program was named. The defaulted == lets whole vectors of requests be compared.
    struct Opened {
        std::string uri;
        std::optional<std::string> program;
        bool operator==(const Opened&) const = default;
    };
    std::vector<Opened> opened;
    std::vector<std::vector<std::string>> revealed;

    // Records the request and reports success at once, without starting anything.
    void open_uri(const std::string& uri, const std::optional<std::string>& program,
                  OpenDone done) override {
        opened.push_back({uri, program});
        done({});
    }
    void reveal(const std::vector<std::string>& paths, OpenDone done) override {
        revealed.push_back(paths);
        done({});
    }
    // No test here uses dialogs or messages, so both answer with nullopt right away.
    void pick(const FileDialogOptions&, PathsDone done) override { done(std::nullopt); }
    void message(const MessageOptions&, ButtonDone done) override { done(std::nullopt); }
};

const std::string kRefusalTail =
    "\": the program must be one of firefox, firefox-esr, chromium, google-chrome, xdg-open, "
    "nautilus, thunar, dolphin, nemo, pcmanfm";

// The opener and the shell as the host builds them, behind the permission table, with a PATH
// of the test's own.
class OpenerServiceTest : public ::testing::Test {
protected:
    // The files give one document and one secret inside picked and another secret outside it, so
    // reveal can be checked on both sides of a grant.
    void SetUp() override {
        char tmpl[] = "/tmp/velorin-opener-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = fs::canonical(tmpl).string();
        fs::create_directories(root_ + "/bin");
        fs::create_directories(root_ + "/picked/sub");
        fs::create_directories(root_ + "/other");
        std::ofstream(root_ + "/picked/acte.pdf") << "%PDF";
        std::ofstream(root_ + "/picked/secret.txt") << "secret";
        std::ofstream(root_ + "/other/secret.txt") << "secret";
        const std::string firefox = root_ + "/bin/firefox";
        std::ofstream(firefox) << "#!/bin/sh\n";
        ::chmod(firefox.c_str(), 0755);

        // PATH is kept as an optional so that, if it was unset, TearDown unsets it again instead
        // of setting it to an empty string.
        const char* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
        ::setenv("PATH", (root_ + "/bin").c_str(), 1);

        // The desktop must be in HostState before the services are made from it.
        // initialise_native_services must succeed before any dispatch.
        state_->desktop = desktop_;
        ServiceList natives;
        for (auto& s : make_native_services(state_)) natives.add(std::move(s));
        app_ = std::make_unique<Application>(build_compiled_context(generated::asset_table_state()),
                                             std::move(natives));
        ASSERT_TRUE(app_->initialise_native_services());
    }

    void TearDown() override {
        if (saved_path_) {
            ::setenv("PATH", saved_path_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
        fs::remove_all(root_);
    }

    // The 10-second wait turns a hung call into a test failure that names the address; get() still
    // waits for the answer afterwards.
    CallOutcome call(std::string_view address, json args) {
        auto answer = std::make_shared<std::promise<CallOutcome>>();
        CallRequest request;
        request.args = std::move(args);
        app_->dispatch(*parse_command_address(address), std::move(request),
                       [answer](CallOutcome o) { answer->set_value(std::move(o)); });
        auto future = answer->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << address;
        return future.get();
    }

    // For calls expected to fail. If the call answered ok, the failure is recorded and an internal
    // "ok" error is returned, so the caller's comparison fails too instead of reading error() from
    // a value.
    CallError error(std::string_view address, json args) {
        const auto out = call(address, args);
        EXPECT_FALSE(out.has_value()) << address << " " << args.dump() << " answered ok";
        return out ? CallError{ErrorKind::internal, "ok"} : out.error();
    }

    std::string root_;
    std::optional<std::string> saved_path_;
    std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
    std::shared_ptr<HostState> state_ = std::make_shared<HostState>();
    std::unique_ptr<Application> app_;
};

// Any text off the list gives forbidden with the exact refusal quoting it. A value that is not
// text gives invalid_argument instead, and neither kind of call reaches the desktop.
TEST_F(OpenerServiceTest, ShellOpenRefusesEveryProgramTextOffTheList) {
    const std::vector<std::string> programs = {
        "sh -c 'touch " + root_ + "/PWNED'", root_ + "/evil.sh", "/usr/bin/firefox",
        "firefox --new-window", "firefox;id", "evil", "sh", "",
    };
    for (const std::string& with : programs) {
        SCOPED_TRACE(with);
        EXPECT_EQ(error("plugin:shell|open", {{"path", "https://ab.invalid"}, {"with", with}}),
                  (CallError{forbidden, "Not allowed to open with \"" + with + kRefusalTail}));
    }
    // A program that is no text is no program either.
    for (const json& with : {json(42), json::array({"sh", "-c", "id"}), json::object()}) {
        EXPECT_EQ(error("plugin:shell|open", {{"path", "https://ab.invalid"}, {"with", with}}),
                  (CallError{invalid_argument, "invalid args `with`: expected a program name"}));
    }
    EXPECT_TRUE(desktop_->opened.empty());
}

// "firefox" resolves to the script in the test's bin through PATH. A null program and a missing
// one both open with no program.
TEST_F(OpenerServiceTest, ShellOpenStartsAListedProgramByItsPathOnThePath) {
    ASSERT_TRUE(call("plugin:shell|open", {{"path", "https://ab.invalid/x"}, {"with", "firefox"}}));
    ASSERT_TRUE(call("plugin:shell|open", {{"path", "https://ab.invalid/y"}, {"with", nullptr}}));
    ASSERT_TRUE(call("plugin:shell|open", {{"path", "https://ab.invalid/z"}}));
    EXPECT_EQ(desktop_->opened,
              (std::vector<RecordingDesktop::Opened>{{"https://ab.invalid/x", root_ + "/bin/firefox"},
                                                     {"https://ab.invalid/y", std::nullopt},
                                                     {"https://ab.invalid/z", std::nullopt}}));
}

// chromium is listed but absent, so the call fails with not_found. Once the script exists the same
// call succeeds, because lookup runs on every call.
TEST_F(OpenerServiceTest, AListedProgramThatIsNotInstalledIsAnError) {
    EXPECT_EQ(
        error("plugin:shell|open", {{"path", "https://ab.invalid"}, {"with", "chromium"}}),
        (CallError{not_found,
                   "cannot open with chromium: the program is not installed (not found on PATH)"}));
    // Found when it is, without a restart.
    const std::string chromium = root_ + "/bin/chromium";
    std::ofstream(chromium) << "#!/bin/sh\n";
    ::chmod(chromium.c_str(), 0755);
    EXPECT_TRUE(call("plugin:shell|open", {{"path", "https://ab.invalid"}, {"with", "chromium"}}));
    ASSERT_EQ(desktop_->opened.size(), 1U);
    EXPECT_EQ(desktop_->opened[0].program, chromium);
}

// A listed program does not bypass the shell's own rule on targets: "-remote" is refused as
// forbidden, and the message refers to the regex.
TEST_F(OpenerServiceTest, TheShellTargetRuleStillHolds) {
    const CallError refused =
        error("plugin:shell|open", {{"path", "-remote"}, {"with", "firefox"}});
    EXPECT_EQ(refused.kind, forbidden);
    EXPECT_NE(refused.message.find("regex"), std::string::npos);
    EXPECT_TRUE(desktop_->opened.empty());
}

// The program is checked first, so "sh -c id" gets the program refusal. A listed program passes
// that check and is then refused by the URL scope, whose entries name no program.
TEST_F(OpenerServiceTest, OpenUrlChecksTheProgramBeforeItsScope) {
    EXPECT_EQ(
        error("plugin:opener|open_url", {{"url", "https://ab.invalid"}, {"with", "sh -c id"}}),
        (CallError{forbidden, "Not allowed to open with \"sh -c id" + kRefusalTail}));
    // The product's URL entries name no program: a listed one is refused by the scope.
    EXPECT_EQ(error("plugin:opener|open_url", {{"url", "https://ab.invalid"}, {"with", "firefox"}}),
              (CallError{forbidden, "Not allowed to open url https://ab.invalid with firefox"}));
    ASSERT_TRUE(call("plugin:opener|open_url", {{"url", "https://ab.invalid"}}));
    EXPECT_EQ(desktop_->opened,
              (std::vector<RecordingDesktop::Opened>{{"https://ab.invalid", std::nullopt}}));
}

TEST_F(OpenerServiceTest, OpenPathTakesAListedProgramForAFolderItMayOpen) {
    const std::string picked = root_ + "/picked";
    ASSERT_TRUE(state_->open_paths->allow_open_path(picked));
    EXPECT_EQ(
        error("plugin:opener|open_path", {{"path", picked}, {"with", root_ + "/evil.sh"}}),
        (CallError{forbidden, "Not allowed to open with \"" + root_ + "/evil.sh" + kRefusalTail}));
    EXPECT_EQ(error("plugin:opener|open_path", {{"path", root_ + "/other"}, {"with", "firefox"}}),
              (CallError{forbidden, "Not allowed to open path " + root_ + "/other"}));
    EXPECT_EQ(
        error("plugin:opener|open_path", {{"path", picked}, {"with", "nautilus"}}),
        (CallError{not_found,
                   "cannot open with nautilus: the program is not installed (not found on PATH)"}));
    ASSERT_TRUE(call("plugin:opener|open_path", {{"path", picked}, {"with", "firefox"}}));
    EXPECT_EQ(desktop_->opened, (std::vector<RecordingDesktop::Opened>{
                                    {"file://" + picked, root_ + "/bin/firefox"}}));
}

// Only items inside the granted picked folder may be revealed. A ".." path or a relative one is
// refused as given, not resolved. Inside the grant, a path through a file gives not_a_folder and a
// missing item gives not_found.
TEST_F(OpenerServiceTest, RevealShowsOnlyTheFolderOfAGrantedItem) {
    ASSERT_TRUE(state_->grants->grant_folder(root_ + "/picked", true));
    const std::string prefix = "Not allowed to reveal ";
    const std::string ungranted = ": not a file or folder the user picked or dropped";
    const struct {
        std::string path;
        CallError refusal;
    } cases[] = {
        {"/etc/shadow", {forbidden, prefix + "/etc/shadow" + ungranted}},
        {"/", {forbidden, prefix + "/" + ungranted}},
        {root_ + "/other/secret.txt",
         {forbidden, prefix + root_ + "/other/secret.txt" + ungranted}},
        {root_ + "/other/secret.txt/x",
         {forbidden, prefix + root_ + "/other/secret.txt/x" + ungranted}},
        {root_ + "/picked/../other/secret.txt",
         {forbidden, prefix + root_ + "/picked/../other/secret.txt" + ungranted}},
        {"picked/acte.pdf", {forbidden, prefix + "picked/acte.pdf: not an absolute path"}},
        {"./acte.pdf", {forbidden, prefix + "./acte.pdf: not an absolute path"}},
        {"", {forbidden, prefix + ": not an absolute path"}},
        {root_ + "/picked/secret.txt/x",
         {not_a_folder, "cannot reveal " + root_ + "/picked/secret.txt/x: " + root_ +
                            "/picked/secret.txt is not a folder"}},
        {root_ + "/picked/missing.pdf",
         {not_found, "cannot reveal " + root_ + "/picked/missing.pdf: no such file or folder"}},
        {"file://ab.invalid/x", {invalid_argument, "URL is not a valid path"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(error("plugin:opener|reveal_item_in_dir", {{"paths", {c.path}}}), c.refusal);
    }
    // One bad item refuses the whole call.
    EXPECT_EQ(error("plugin:opener|reveal_item_in_dir",
                    {{"paths", {root_ + "/picked/acte.pdf", "/etc/shadow"}}}),
              (CallError{forbidden, prefix + "/etc/shadow" + ungranted}));
    // A non-text item or an empty list is rejected while the arguments are read, before any path
    // is checked.
    EXPECT_EQ(
        error("plugin:opener|reveal_item_in_dir", {{"paths", {root_ + "/picked/acte.pdf", 3}}}),
        (CallError{invalid_argument, "invalid args `paths`: expected paths"}));
    EXPECT_EQ(error("plugin:opener|reveal_item_in_dir", {{"paths", json::array()}}),
              (CallError{invalid_argument, "invalid args `paths`: expected paths"}));
    EXPECT_TRUE(desktop_->revealed.empty());

    ASSERT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"paths", {root_ + "/picked/acte.pdf"}}}));
    ASSERT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"paths", {"file://" + root_ + "/picked/sub"}}}));
    ASSERT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"paths", {root_ + "/picked/./sub/"}}}));
    EXPECT_EQ(desktop_->revealed, (std::vector<std::vector<std::string>>{
                                      {root_ + "/picked/acte.pdf"},
                                      {root_ + "/picked/sub"},
                                      {root_ + "/picked/sub"}}));
}

// Granting a single file lets that file be revealed but not the folder holding it. Even with "/"
// granted, revealing it fails because it has no parent folder to show.
TEST_F(OpenerServiceTest, RevealOfAPickedFileAndOfTheRootFolder) {
    ASSERT_TRUE(state_->grants->grant_file(root_ + "/other/secret.txt"));
    ASSERT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"paths", {root_ + "/other/secret.txt"}}}));
    // Beside it, nothing is granted.
    EXPECT_EQ(
        error("plugin:opener|reveal_item_in_dir", {{"paths", {root_ + "/other"}}}),
        (CallError{forbidden, "Not allowed to reveal " + root_ +
                                  "/other: not a file or folder the user picked or dropped"}));
    // Even a picked root folder is in no folder to show.
    ASSERT_TRUE(state_->grants->grant_folder("/", false));
    EXPECT_EQ(error("plugin:opener|reveal_item_in_dir", {{"paths", {"/"}}}),
              (CallError{invalid_argument, "cannot reveal /: it is in no folder"}));
    EXPECT_EQ(desktop_->revealed,
              (std::vector<std::vector<std::string>>{{root_ + "/other/secret.txt"}}));
}

}  // namespace
}  // namespace velorin
